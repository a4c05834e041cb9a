"""The tembra embedded transactional key/value engine.

    import tembra
    with tembra.open("my.db") as db:
        with db.begin(write=True) as tx:
            tx.create_bucket(b"colors", exist_ok=True).put(b"red", b"#ff0000")
        with db.begin() as tx:
            print(tx.bucket(b"colors").get(b"red"))

Keys, values and names are bytes (bytearray and memoryview are accepted;
str is refused with TypeError). Values returned are copies.
"""
from tembra._tembra import (  # noqa: F401
    DB, Tx, Bucket, Cursor, open, library_version,
    VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH,
    Error, DatabaseNotOpen, Invalid, VersionMismatch, Checksum, InvalidMapping, Timeout,
    ReadOnly, TxClosed, FreePagesNotLoaded, BucketNotFound, BucketExists, KeyRequired,
    KeyTooLarge, ValueTooLarge, MaxSizeReached, Incompatible, ReopenRequired,
    RemapWaitsForOwnReader, Corrupt,
)

__version__ = f"{VERSION_MAJOR}.{VERSION_MINOR}.{VERSION_PATCH}"

__all__ = [
    "DB", "Tx", "Bucket", "Cursor", "open", "library_version",
    "Error", "DatabaseNotOpen", "Invalid", "VersionMismatch", "Checksum", "InvalidMapping",
    "Timeout", "ReadOnly", "TxClosed", "FreePagesNotLoaded", "BucketNotFound", "BucketExists",
    "KeyRequired", "KeyTooLarge", "ValueTooLarge", "MaxSizeReached", "Incompatible",
    "ReopenRequired", "RemapWaitsForOwnReader", "Corrupt",
]
