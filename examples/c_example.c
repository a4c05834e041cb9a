/* The same small program as kv_example.cc, written in C over tembra/c/tembra.h:
 * it opens (or creates) a database file, writes a few pairs in a read-write
 * transaction and reads them back in a read-only one.
 *
 *   c_example [path]     (default: c_example.db in the current directory) */
#include <stdio.h>
#include <string.h>

#include "tembra/c/tembra.h"

/* Writes: every change inside tembra_update commits together, or not at all. */
static int put_colors(tembra_tx* tx, void* user) {
  static const char* const pairs[][2] = {
      {"red", "#ff0000"}, {"green", "#00ff00"}, {"blue", "#0000ff"}};
  tembra_bucket* colors = NULL;
  size_t i;
  int err = tembra_bucket_create_bucket_if_absent(tembra_tx_root(tx), "colors", 6, &colors);
  (void)user;
  for (i = 0; err == TEMBRA_OK && i < sizeof pairs / sizeof pairs[0]; i++) {
    err = tembra_bucket_put(colors, pairs[i][0], strlen(pairs[i][0]), pairs[i][1],
                            strlen(pairs[i][1]));
  }
  return err;
}

/* Reads: the bytes handed out are valid only inside the transaction. */
static int show_colors(tembra_tx* tx, void* user) {
  int* found = (int*)user;
  tembra_bucket* colors = NULL;
  tembra_cursor* c = NULL;
  const void *k, *v;
  size_t kl, vl;
  int err = tembra_bucket_bucket(tembra_tx_root(tx), "colors", 6, &colors);
  if (err != TEMBRA_OK) return err;
  if (tembra_bucket_get(colors, "green", 5, &v, &vl) == TEMBRA_OK) {
    printf("green = %.*s\n", (int)vl, (const char*)v);
  }
  if ((err = tembra_cursor_open(colors, &c)) != TEMBRA_OK) return err;
  for (err = tembra_cursor_first(c, &k, &kl, &v, &vl); err == TEMBRA_OK;
       err = tembra_cursor_next(c, &k, &kl, &v, &vl)) {
    printf("%.*s -> %.*s\n", (int)kl, (const char*)k, (int)vl, (const char*)v);
    ++*found;
  }
  return err == TEMBRA_NOT_FOUND ? TEMBRA_OK : err;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "c_example.db";
  tembra_options options;
  tembra_db* db = NULL;
  int found = 0, err;

  memset(&options, 0, sizeof options); /* zero: the defaults */
  if (tembra_open(path, &options, &db) != TEMBRA_OK) {
    fprintf(stderr, "open %s: %s\n", path, tembra_last_error());
    return 1;
  }
  if ((err = tembra_update(db, put_colors, NULL)) != TEMBRA_OK) {
    fprintf(stderr, "update: %s (%s)\n", tembra_last_error(), tembra_error_name(err));
    tembra_close(db);
    return 1;
  }
  if ((err = tembra_view(db, show_colors, &found)) != TEMBRA_OK) {
    fprintf(stderr, "view: %s (%s)\n", tembra_last_error(), tembra_error_name(err));
    tembra_close(db);
    return 1;
  }
  if (tembra_close(db) != TEMBRA_OK) {
    fprintf(stderr, "close: %s\n", tembra_last_error());
    return 1;
  }
  printf("tembra %s\n", tembra_version(NULL, NULL, NULL));
  return found == 3 ? 0 : 1;
}
