#pragma once
// How the server answers a PROPFIND of a folder above the mount prefix
// ("/", "/drive"). The WebDAV client that maps the drive decides, so the
// mount passes the platform's choice (mount/redirector.hpp) to the server.

namespace drive_core::webdav {

enum class FoldersAboveMount {
  // 207 with the server root's entry: the Windows redirector looks at the
  // folders above the drive before it maps it.
  Listed,
  // 404, like any other target outside the mount: GVfs climbs from the
  // mounted folder to the highest folder that answers as a WebDAV
  // collection and makes that the mount's root, which then shows an empty
  // drive.
  Hidden,
};

}  // namespace drive_core::webdav
