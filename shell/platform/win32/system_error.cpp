/*
 * Turns a Windows error code into the system's own message in UTF-8 with the number behind it, so
 * code 2 ends in " (os error 2)".
 */
#include "core/system_error.h"

#include <windows.h>

#include "platform/win32/wide_text.h"

namespace zelmo::shell {

std::string system_error_text(int code) {
    // FormatMessageW allocates the text and stores its address here, so the buffer is copied first
    // and then given to LocalFree.
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    if (buffer != nullptr) ::LocalFree(buffer);
    // System messages end in a line break, which would split the start-up error text.
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
        message.pop_back();
    }
    if (message.empty()) message = L"Unbekannter Fehler";
    return win32::to_utf8(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace zelmo::shell
