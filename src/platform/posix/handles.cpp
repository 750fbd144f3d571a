// How the kinds of handle that portable headers hold are closed on POSIX systems: all of them are
// file descriptors.
#include <unistd.h>

#include "platform/scoped_handle.h"

namespace platform {

bool FileHandleKind::Release(Handle handle) { return ::close(static_cast<int>(handle)) == 0; }

void SocketHandleKind::Release(Handle handle) { ::close(static_cast<int>(handle)); }

}  // namespace platform
