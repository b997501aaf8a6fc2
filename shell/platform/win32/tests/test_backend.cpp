// A stand-in for zelmo_backend in the Win32 tests. Modes:
//   --host 127.0.0.1 --port N   writes 1 MiB to standard output and 1 MiB to standard error
//                               (so it blocks unless both pipes are drained), then answers
//                               every connection with an HTTP/1.1 200 reply until killed.
//   --record FILE ARG           writes ARG to FILE: a default handler that records addresses.
// winsock2.h before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool write_all(HANDLE stream, std::size_t bytes) {
    std::string chunk(4096, 'x');
    chunk.back() = '\n';
    while (bytes > 0) {
        const DWORD size = static_cast<DWORD>(bytes < chunk.size() ? bytes : chunk.size());
        DWORD written = 0;
        if (!::WriteFile(stream, chunk.data(), size, &written, nullptr) || written == 0) {
            return false;
        }
        bytes -= written;
    }
    return true;
}

int record(const char* file, const char* text) {
    FILE* out = std::fopen(file, "wb");
    if (out == nullptr) return 2;
    std::fputs(text, out);
    std::fclose(out);
    return 0;
}

int serve(unsigned short port) {
    constexpr std::size_t MIB = 1024 * 1024;
    if (!write_all(::GetStdHandle(STD_OUTPUT_HANDLE), MIB) ||
        !write_all(::GetStdHandle(STD_ERROR_HANDLE), MIB)) {
        return 3;
    }
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 4;
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (listener == INVALID_SOCKET ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        return 5;
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    while (true) {
        SOCKET client = ::accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) continue;
        char request[512];
        (void)::recv(client, request, sizeof request, 0);
        ::send(client, reply, static_cast<int>(sizeof reply - 1), 0);
        ::shutdown(client, SD_SEND);
        ::closesocket(client);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--record") == 0) return record(argv[2], argv[3]);
    if (argc == 5 && std::strcmp(argv[1], "--host") == 0 && std::strcmp(argv[3], "--port") == 0) {
        return serve(static_cast<unsigned short>(std::atoi(argv[4])));
    }
    return 64;
}
