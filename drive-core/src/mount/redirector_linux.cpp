#include "mount/redirector.hpp"

namespace drive_core::mount {

// GVfs mounts the highest folder above the mapped one that still answers
// OPTIONS with a DAV header and PROPFIND as a collection, and the file
// manager shows that folder: with "/" answering, the drive would show up
// as the server's root, empty, and every location under it would carry the
// mount token. Hidden ancestors make the drive's own folder the mount.
webdav::FoldersAboveMount redirector_folders_above_mount() { return webdav::FoldersAboveMount::Hidden; }

}  // namespace drive_core::mount
