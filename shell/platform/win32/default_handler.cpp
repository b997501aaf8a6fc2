#include "platform/win32/default_handler.h"

// windows.h first: the other headers need its types.
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/win32/wide_text.h"

namespace zelmo::shell::win32 {

bool open_with_default_handler(const std::string& url) {
    const std::wstring address = to_wide(url);
    SHELLEXECUTEINFOW request{};
    request.cbSize = sizeof request;
    // No error dialog of the system's own: the shell ignores the outcome.
    request.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    request.lpVerb = nullptr;
    request.lpFile = address.c_str();
    request.nShow = SW_SHOWNORMAL;
    // Some handlers are reached over COM; a thread that already has COM keeps its own.
    const HRESULT com =
        ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const bool opened = ::ShellExecuteExW(&request) != 0;
    if (SUCCEEDED(com)) ::CoUninitialize();
    return opened;
}

}  // namespace zelmo::shell::win32
