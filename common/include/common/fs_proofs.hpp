// SPDX-License-Identifier: LicenseRef-Plovik-Proprietary
// What a folder's file system proves: whether owners tell users apart, whether a lock taken here
// is every machine's, and whether others of this machine reach it. Asked by the owned files and
// folders (common/owned_dir.hpp) and by the journal about its own folder.
#pragma once

namespace common {

// What a folder's file system can prove, the one question every rule here asks of it.
struct FileSystemProofs {
  // Owners and modes tell this user's entries from anyone else's. Not on FAT, exFAT and NTFS
  // drives (kernel or FUSE over a block device), nor on SMB mounts without the Unix or POSIX
  // extensions, which show every entry as one user's.
  bool owners = true;
  // A lock taken here is seen by every machine that can write there. Not on NFS, SMB and other
  // network file systems, nor on FUSE mounts other than drives over a block device (sshfs and
  // rclone keep their locks in this kernel while others write to the store directly).
  bool locks_everywhere = true;
  // Other users of this machine may reach entries here. Not through a FUSE mount without
  // allow_other: the kernel lets only the user who mounted it in.
  bool others_reach = true;
};

// Asked of the file system of the open file `fd` (its kind and, for FUSE and SMB, its mount's
// type and options). A file system that cannot be told proves owners and no lock.
FileSystemProofs what_the_file_system_proves(int fd);

}  // namespace common
