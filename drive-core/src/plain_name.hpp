#pragma once
// The one guard for texts that become a single file-name component.
//
// Values from the cloud service or a database that name a file or folder of
// ours (a company id in a state file's name, a slab id or code, a document
// id, a drive path flattened into the content folder) must be one plain
// component: not empty, not "." or "..", and without "/", "\", ":" or NUL.
// Such a value can then never point outside the folder it is joined to, on
// this platform or on Windows (where ":" opens a drive or a stream).
//
// File names that WebDAV clients choose for their local-only files follow a
// second, named rule: the same, except that ":" is allowed. Those names are
// the user's own (a desktop on Linux or macOS may well save "~$a:b.docx"),
// they reach us already checked for "\" and NUL by the request path, and
// refusing ":" there would fail a save that works on any local disk here.
//
// Pure functions; thread-safe.

#include <string_view>

namespace drive_core {

// The characters a plain component never holds: "/", "\", ":" and NUL.
inline constexpr std::string_view kNotInPlainComponent("/\\:\0", 4);

// Not empty, not "." or "..", and none of kNotInPlainComponent.
bool is_plain_component(std::string_view name);

// Not empty, not "." or "..", and without "/", "\" or NUL (":" allowed): the
// rule for file names a WebDAV client chose (see above).
bool is_client_file_name(std::string_view name);

}  // namespace drive_core
