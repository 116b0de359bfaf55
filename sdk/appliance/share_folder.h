// Folders on data volumes: making a destination folder with a given mode, and
// moving a directory tree from one file system to another without ever
// leaving the data in only a half-written place.
#pragma once

#include <sys/types.h>

// ShareSetDestFolder flags.
inline constexpr int SHARE_FOLDER_PARENTS = 0x1;  // make missing parent folders too (mode 0755)

// Makes the folder `szPath` (an existing folder is kept with its contents)
// and gives it `mode`. Without SHARE_FOLDER_PARENTS a missing parent is a
// failure. 0, or -1: ERR_BAD_PARAMETERS (absent or empty path),
// ERR_NOT_DIRECTORY (something else than a folder is in the way), ERR_OPEN
// (it cannot be made), ERR_WRITE (the mode cannot be set).
int ShareSetDestFolder(const char* szPath, int flags, mode_t mode);

// CopyDirectory options.
inline constexpr int COPY_DIR_KEEP_ATTRS = 0x1;     // keep owner, group, mode and times (cp -a)
inline constexpr int COPY_DIR_SYNC = 0x2;           // sync every copied file and folder to disk
inline constexpr int COPY_DIR_REMOVE_SOURCE = 0x4;  // a move: remove the source once the copy is sound
inline constexpr int COPY_DIR_MOVE = COPY_DIR_KEEP_ATTRS | COPY_DIR_SYNC | COPY_DIR_REMOVE_SOURCE;

// Copies the tree `szSrc` to `szDst`, which must not exist yet; its parent
// must. The copy is made by "/bin/cp -a" under the temporary name
// "<dst>.updater", then checked entry by entry against the source (kind,
// size, bytes of every file, link texts, and with COPY_DIR_KEEP_ATTRS owner,
// group and mode), synced (COPY_DIR_SYNC), and only then renamed to `szDst`;
// with COPY_DIR_REMOVE_SOURCE the source is removed last (RemoveDirectoryTree).
// A failure at any point removes the temporary copy and leaves the source as
// it was; a crash leaves the source whole as well (at worst beside a finished
// copy or a "<dst>.updater" left-over, which the next call replaces). A
// destination that already is a sound copy of the source (the finished copy
// of an interrupted call) is taken as it is. 0, or -1:
// ERR_BAD_PARAMETERS (absent or empty paths), ERR_STAT (no source folder),
// ERR_RENAME (the destination exists or the rename fails), ERR_CHILD (the
// copy could not be made), ERR_WRITE (the copy differs or cannot be synced),
// ERR_READ (a tree cannot be read while checking), ERR_NOT_FOUND (the source
// could not be removed after the move: the copy is in place).
int CopyDirectory(const char* szSrc, const char* szDst, int options);

// 1 when the tree `szCopy` is a sound copy of the tree `szSrc`, checked as
// CopyDirectory checks its copy (owner, group and mode too with
// COPY_DIR_KEEP_ATTRS in `options`); 0 when not, or when either is missing.
int CopyDirectoryIsCopy(const char* szSrc, const char* szCopy, int options);

// Removes the tree `szPath` so that a crash never leaves part of it under its
// name: it is renamed to "<path>.removing" first and removed from there. A
// "<path>.removing" that an interrupted earlier call left is removed as well,
// also when `szPath` itself is gone. 0 when neither is left, or -1:
// ERR_BAD_PARAMETERS, ERR_RENAME, ERR_CHILD (the removal failed).
int RemoveDirectoryTree(const char* szPath);
