// net-gvfs: the GVfs steps of the "net" stand-in (tools/net), through GIO's
// own interface.
//
//   net-gvfs mount     mounts the GVfs location read from standard input;
//                      a location that a mount covers already counts as
//                      mounted
//   net-gvfs info      prints "type: {file type}" and, when GVfs's FUSE
//                      daemon shows the location, "local path: {path}"
//   net-gvfs unmount   unmounts the GVfs mount that covers the location
//   net-gvfs link PATH makes PATH (which must not exist) a symbolic link to
//                      the location's folder under GVfs's FUSE daemon
//
// The location (a URI such as dav://127.0.0.1:17817/drive/{token}) is read
// from standard input, one line, never from the arguments: it carries the
// drive's access token, and every local user can read a process's
// arguments in /proc. It is never printed.
//
// No question is ever answered: a server that asks for a password fails
// the mount. Time limits are the caller's (timeout(1)).
//
// Exit status: 0 success, 1 usage error, 2 the step failed (the reason on
// standard error).
#include <errno.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kMaxLocation = 8192 };

typedef struct {
  GMainLoop* loop;
  gboolean ok;
  GError* error;
} Outcome;

static int usage(void) {
  fputs("usage: net-gvfs mount|info|unmount|link PATH < LOCATION\n", stderr);
  return 1;
}

static int failed(const char* step, const GError* error) {
  fprintf(stderr, "%s: %s\n", step, error ? error->message : "failed");
  return 2;
}

// The one line of standard input, without its line break; NULL when there
// is none or it is too long.
static char* read_location(void) {
  static char line[kMaxLocation + 2];
  if (!fgets(line, sizeof line, stdin)) return NULL;
  size_t n = strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  if (n == 0 || n > kMaxLocation) return NULL;
  return line;
}

// Every question of the backend is refused.
static void refuse(GMountOperation* operation) { g_mount_operation_reply(operation, G_MOUNT_OPERATION_ABORTED); }

static void mounted(GObject* source, GAsyncResult* result, gpointer data) {
  Outcome* outcome = data;
  outcome->ok = g_file_mount_enclosing_volume_finish(G_FILE(source), result, &outcome->error);
  g_main_loop_quit(outcome->loop);
}

static void unmounted(GObject* source, GAsyncResult* result, gpointer data) {
  Outcome* outcome = data;
  outcome->ok = g_mount_unmount_with_operation_finish(G_MOUNT(source), result, &outcome->error);
  g_main_loop_quit(outcome->loop);
}

static int do_mount(GFile* file) {
  GMountOperation* operation = g_mount_operation_new();
  g_signal_connect(operation, "ask-password", G_CALLBACK(refuse), NULL);
  g_signal_connect(operation, "ask-question", G_CALLBACK(refuse), NULL);
  Outcome outcome = {g_main_loop_new(NULL, FALSE), FALSE, NULL};
  g_file_mount_enclosing_volume(file, G_MOUNT_MOUNT_NONE, operation, NULL, mounted, &outcome);
  g_main_loop_run(outcome.loop);
  g_main_loop_unref(outcome.loop);
  g_object_unref(operation);
  int status = 0;
  if (!outcome.ok && !g_error_matches(outcome.error, G_IO_ERROR, G_IO_ERROR_ALREADY_MOUNTED)) {
    status = failed("mount", outcome.error);
  }
  g_clear_error(&outcome.error);
  return status;
}

static const char* type_name(GFileType type) {
  switch (type) {
    case G_FILE_TYPE_REGULAR: return "regular";
    case G_FILE_TYPE_DIRECTORY: return "directory";
    case G_FILE_TYPE_SYMBOLIC_LINK: return "symlink";
    case G_FILE_TYPE_SPECIAL: return "special";
    case G_FILE_TYPE_SHORTCUT: return "shortcut";
    case G_FILE_TYPE_MOUNTABLE: return "mountable";
    default: return "unknown";
  }
}

static int do_info(GFile* file) {
  GError* error = NULL;
  GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_TYPE, G_FILE_QUERY_INFO_NONE, NULL, &error);
  if (!info) {
    int status = failed("info", error);
    g_error_free(error);
    return status;
  }
  printf("type: %s\n", type_name(g_file_info_get_file_type(info)));
  g_object_unref(info);
  char* path = g_file_get_path(file);
  if (path) printf("local path: %s\n", path);
  g_free(path);
  return 0;
}

static int do_unmount(GFile* file) {
  GError* error = NULL;
  GMount* mount = g_file_find_enclosing_mount(file, NULL, &error);
  if (!mount) {
    int status = failed("unmount", error);
    g_error_free(error);
    return status;
  }
  Outcome outcome = {g_main_loop_new(NULL, FALSE), FALSE, NULL};
  g_mount_unmount_with_operation(mount, G_MOUNT_UNMOUNT_NONE, NULL, NULL, unmounted, &outcome);
  g_main_loop_run(outcome.loop);
  g_main_loop_unref(outcome.loop);
  g_object_unref(mount);
  int status = outcome.ok ? 0 : failed("unmount", outcome.error);
  g_clear_error(&outcome.error);
  return status;
}

static const char* link_path;

static int do_link(GFile* file) {
  char* local = g_file_get_path(file);
  struct stat st;
  if (!local || stat(local, &st) != 0 || !S_ISDIR(st.st_mode)) {
    g_free(local);
    fputs("link: the location has no folder under GVfs's FUSE daemon\n", stderr);
    return 2;
  }
  int status = 0;
  if (symlink(local, link_path) != 0) {
    fprintf(stderr, "link: %s: %s\n", link_path, g_strerror(errno));
    status = 2;
  }
  g_free(local);
  return status;
}

int main(int argc, char** argv) {
  int (*step)(GFile*) = NULL;
  if (argc == 2 && strcmp(argv[1], "mount") == 0) {
    step = do_mount;
  } else if (argc == 2 && strcmp(argv[1], "info") == 0) {
    step = do_info;
  } else if (argc == 2 && strcmp(argv[1], "unmount") == 0) {
    step = do_unmount;
  } else if (argc == 3 && strcmp(argv[1], "link") == 0) {
    step = do_link;
    link_path = argv[2];
  } else {
    return usage();
  }
  const char* location = read_location();
  if (!location) {
    fputs("net-gvfs: no location on standard input\n", stderr);
    return 1;
  }
  GFile* file = g_file_new_for_uri(location);
  int status = step(file);
  g_object_unref(file);
  return status;
}
