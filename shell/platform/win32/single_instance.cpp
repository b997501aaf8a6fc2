/*
 * Elects one running instance per key, session and user, and passes every later start's command
 * line and folder to it. acquire() decides by a named mutex: the owner gets a guard whose thread
 * runs listen(), while a later start sends its data through hand_over_to_running() and gets
 * nullptr. Both sides build the same pipe name and share one wire form, so encode_hand_over() and
 * decode_hand_over() must change together. listen() serves one client at a time and calls the
 * receiver on its own thread; the destructor stops and joins that thread before it closes the
 * shared handles.
 */
#include "platform/win32/single_instance.h"

#include <shellapi.h>

#include <array>
#include <cstdint>

#include "platform/win32/wide_text.h"

namespace zelmo::shell::win32 {
namespace {

// A hand-over larger than this is not a command line; the guard drops it.
constexpr std::size_t MAX_HAND_OVER = 1 << 20;

std::wstring session_suffix() {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    std::array<wchar_t, 257> user{};
    DWORD length = static_cast<DWORD>(user.size());
    if (!::GetUserNameW(user.data(), &length)) user[0] = L'\0';
    return L"." + std::to_wstring(session) + L"." + std::wstring(user.data());
}

// The length goes first as four bytes, lowest byte first: "ab" becomes 02 00 00 00 61 62.
void append_field(std::string& out, const std::string& field) {
    const auto size = static_cast<std::uint32_t>(field.size());
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(size >> shift));
    out += field;
}

bool read_field(const std::string& in, std::size_t& at, std::string& field) {
    // at never passes in.size(), so the subtraction cannot wrap; at + size could overflow on a
    // huge length where std::size_t has 32 bits.
    if (in.size() - at < 4) return false;
    std::uint32_t size = 0;
    // Without the cast to unsigned char a byte from 0x80 up would be sign-extended and set all
    // higher bits.
    for (int i = 0; i < 4; ++i)
        size |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    at += 4;
    if (in.size() - at < size) return false;
    field = in.substr(at, size);
    at += size;
    return true;
}

bool write_all(HANDLE pipe, const std::string& bytes) {
    std::size_t at = 0;
    // WriteFile may take only part of the bytes; a write of zero counts as failure, or the loop
    // would never end.
    while (at < bytes.size()) {
        DWORD written = 0;
        if (!::WriteFile(pipe, bytes.data() + at, static_cast<DWORD>(bytes.size() - at), &written,
                         nullptr) ||
            written == 0) {
            return false;
        }
        at += written;
    }
    return true;
}

// The second start's side: gives up after a few seconds, as a busy instance may never answer.
void hand_over_to_running(const std::wstring& pipe_name, const HandOver& own_start) {
    const std::string message = encode_hand_over(own_start);
    const ULONGLONG until = ::GetTickCount64() + 5000;
    while (::GetTickCount64() < until) {
        HANDLE pipe =
            ::CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            write_all(pipe, message);
            ::FlushFileBuffers(pipe);
            ::CloseHandle(pipe);
            return;
        }
        // The pipe has a single instance, so busy means another start is handing over. The wait
        // ends early when the pipe is free, and the loop then tries to open it again.
        if (::GetLastError() == ERROR_PIPE_BUSY) {
            ::WaitNamedPipeW(pipe_name.c_str(), 500);
        } else {
            ::Sleep(50);  // the running instance has not opened its pipe yet
        }
    }
}

}  // namespace

// Field order is folder, argument count as decimal text, then the arguments. Folder "C:\x" with
// "a" and "b" takes 8 + 5 + 5 + 5 = 23 bytes.
std::string encode_hand_over(const HandOver& hand_over) {
    std::string out;
    append_field(out, hand_over.working_folder);
    append_field(out, std::to_string(hand_over.arguments.size()));
    for (const auto& argument : hand_over.arguments) append_field(out, argument);
    return out;
}

// Fields are stored as they are read, so after false hand_over may be half filled and must be
// dropped.
bool decode_hand_over(const std::string& bytes, HandOver& hand_over) {
    std::size_t at = 0;
    std::string count_text;
    if (!read_field(bytes, at, hand_over.working_folder) || !read_field(bytes, at, count_text)) {
        return false;
    }
    // Seven digits at most keep std::stoul in range, and the digit test keeps out the signs and
    // spaces it would accept.
    if (count_text.empty() || count_text.size() > 7 ||
        count_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const std::size_t count = std::stoul(count_text);
    hand_over.arguments.clear();
    // Nothing is reserved from count: each argument needs at least four bytes, so a count that is
    // too high fails at the end of the input.
    for (std::size_t i = 0; i < count; ++i) {
        std::string argument;
        if (!read_field(bytes, at, argument)) return false;
        hand_over.arguments.push_back(std::move(argument));
    }
    return at == bytes.size();
}

HandOver this_start() {
    HandOver start;
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments != nullptr) {
        for (int i = 0; i < count; ++i) start.arguments.push_back(to_utf8(arguments[i]));
        ::LocalFree(arguments);
    }
    std::array<wchar_t, 32768> folder{};
    const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    // The call returns 0 on failure and the needed size when the buffer is too small; both leave
    // the folder empty.
    if (length > 0 && length < folder.size()) start.working_folder = to_utf8(folder.data());
    return start;
}

void restore_and_focus(HWND window) {
    if (window == nullptr) return;
    // SW_RESTORE would also shrink a maximised window, hence the test.
    if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
    ::SetFocus(window);
}

std::unique_ptr<SingleInstanceGuard> SingleInstanceGuard::acquire(const std::string& key,
                                                                  const HandOver& own_start,
                                                                  Receiver receiver) {
    const std::wstring name = to_wide(key) + session_suffix();
    // Local\: one instance per log-on session.
    HANDLE mutex = ::CreateMutexW(nullptr, TRUE, (L"Local\\" + name).c_str());
    const std::wstring pipe_name = L"\\\\.\\pipe\\" + name;
    if (mutex == nullptr) {
        return std::unique_ptr<SingleInstanceGuard>(
            new SingleInstanceGuard(nullptr, pipe_name, std::move(receiver)));
    }
    // CreateMutexW returns a handle in both cases; only the last error tells that the name
    // existed.
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        // The mutex handle is closed before this wait, so a waiting start does not keep the name
        // alive after the owner ends.
        hand_over_to_running(pipe_name, own_start);
        return nullptr;
    }
    return std::unique_ptr<SingleInstanceGuard>(
        new SingleInstanceGuard(mutex, pipe_name, std::move(receiver)));
}

SingleInstanceGuard::SingleInstanceGuard(HANDLE mutex, std::wstring pipe_name, Receiver receiver)
    : mutex_(mutex),
      pipe_name_(std::move(pipe_name)),
      receiver_(std::move(receiver)),
      stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The thread starts in the body, when all the members listen() reads are set.
    if (mutex_ != nullptr && stop_ != nullptr) listener_ = std::thread([this] { listen(); });
}

SingleInstanceGuard::~SingleInstanceGuard() {
    if (listener_.joinable()) {
        ::SetEvent(stop_);
        // After the join nothing uses stop_ or receiver_ any more; the receiver must not destroy
        // the guard, as the thread would join itself.
        listener_.join();
    }
    if (stop_ != nullptr) ::CloseHandle(stop_);
    if (mutex_ != nullptr) {
        ::ReleaseMutex(mutex_);
        ::CloseHandle(mutex_);
    }
}

void SingleInstanceGuard::listen() {
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return;
    while (true) {
        // Only this user's programs on this machine may connect.
        HANDLE pipe = ::CreateNamedPipeW(
            pipe_name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
            4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) break;
        ::ResetEvent(overlapped.hEvent);
        bool connected = ::ConnectNamedPipe(pipe, &overlapped) != 0;
        if (!connected) {
            const DWORD error = ::GetLastError();
            // The client opened the pipe between its creation and ConnectNamedPipe, which is a
            // connection and not an error.
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error == ERROR_IO_PENDING) {
                const std::array<HANDLE, 2> waits{overlapped.hEvent, stop_};
                // If both are signalled, the lower index wins, so a client that has connected is
                // still served before the stop.
                const DWORD woke = ::WaitForMultipleObjects(2, waits.data(), FALSE, INFINITE);
                if (woke != WAIT_OBJECT_0) {
                    ::CancelIo(pipe);
                    ::CloseHandle(pipe);
                    break;
                }
                DWORD ignored = 0;
                connected = ::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != 0;
            }
        }
        std::string message;
        bool complete = false;
        // The limit is tested before each read, so message can pass it by up to one chunk; the
        // loop then ends with complete still false.
        while (connected && message.size() <= MAX_HAND_OVER) {
            std::array<char, 4096> chunk;
            DWORD got = 0;
            ::ResetEvent(overlapped.hEvent);
            BOOL read =
                ::ReadFile(pipe, chunk.data(), static_cast<DWORD>(chunk.size()), &got, &overlapped);
            if (!read && ::GetLastError() == ERROR_IO_PENDING) {
                read = ::GetOverlappedResult(pipe, &overlapped, &got, TRUE);
            }
            if (!read) {
                // A broken pipe means the client closed its end, which marks the end of the
                // message; other errors leave it incomplete.
                complete = ::GetLastError() == ERROR_BROKEN_PIPE;
                break;
            }
            message.append(chunk.data(), got);
        }
        ::DisconnectNamedPipe(pipe);
        ::CloseHandle(pipe);
        HandOver hand_over;
        if (complete && decode_hand_over(message, hand_over)) receiver_(std::move(hand_over));
    }
    ::CloseHandle(overlapped.hEvent);
}

}  // namespace zelmo::shell::win32
