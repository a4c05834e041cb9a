"""Builds the tembra package: the compiled module tembra._tembra over the
engine's C interface (tembra/c/tembra.h) and the shared library libtembra.so.

Where the engine is found, in this order:
  - TEMBRA_INCLUDE_DIR and TEMBRA_LIBRARY_DIR, when set;
  - pkg-config's description "tembra" (set PKG_CONFIG_PATH to the installed
    tree's lib/pkgconfig).
The module records the library's directory as its run path, so it loads that
libtembra.so.0 without LD_LIBRARY_PATH.
"""
import os
import shlex
import subprocess

from setuptools import Extension, setup


def pkg_config(*args):
    try:
        out = subprocess.run(["pkg-config", *args, "tembra"], check=True,
                             capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise SystemExit(
            "tembra: the engine was not found: set PKG_CONFIG_PATH to the installed tree's "
            "lib/pkgconfig (cmake --install BUILD --prefix PREFIX), or TEMBRA_INCLUDE_DIR and "
            f"TEMBRA_LIBRARY_DIR ({e})")
    return shlex.split(out)


def engine():
    include = os.environ.get("TEMBRA_INCLUDE_DIR")
    libdir = os.environ.get("TEMBRA_LIBRARY_DIR")
    if include and libdir:
        return [include], [libdir], []
    cflags = pkg_config("--cflags-only-I")
    libflags = pkg_config("--libs-only-L")
    include_dirs = [f[2:] for f in cflags if f.startswith("-I")]
    library_dirs = [f[2:] for f in libflags if f.startswith("-L")]
    return include_dirs, library_dirs, []


include_dirs, library_dirs, extra = engine()

setup(
    name="tembra",
    version="0.1.0",
    description="Python binding of the tembra embedded transactional key/value engine",
    packages=["tembra"],
    ext_modules=[
        Extension(
            "tembra._tembra",
            sources=["tembra/_tembra.c"],
            include_dirs=include_dirs,
            library_dirs=library_dirs,
            runtime_library_dirs=library_dirs,
            libraries=["tembra"],
            extra_compile_args=["-std=c99", "-Wall", "-Wextra", "-Wno-missing-field-initializers",
                                "-Wno-cast-function-type"] + extra,
        )
    ],
)
