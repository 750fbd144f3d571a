// How the kinds of handle that portable headers hold are closed on Windows.
#include "platform/win/handles.h"

#include <winsock2.h>

namespace platform {

bool FileHandleKind::Release(Handle handle) { return CloseHandle(AsHandle(handle)) != FALSE; }

void SocketHandleKind::Release(Handle handle) { closesocket(static_cast<SOCKET>(handle)); }

void ProcessHandleKind::Release(Handle handle) { CloseHandle(AsHandle(handle)); }

}  // namespace platform
