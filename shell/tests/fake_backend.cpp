// A stand-in for zelmo_backend in the shell's tests. Its behaviour comes from the
// environment, which the shell passes on unchanged:
//   FAKE_BACKEND_MODE        healthy (default) | silent (accepts, never answers) | exit
//   FAKE_BACKEND_DELAY_MS    wait before listening
//   FAKE_BACKEND_NOISE_BYTES write this much to stdout and to stderr before listening
//   FAKE_BACKEND_ERRORS      write this text to stderr first (the "exit" mode's reason)
//   FAKE_BACKEND_RECORD      append "start <pid>" and every request line to this file
//   FAKE_BACKEND_IGNORE_TERM ignore SIGTERM when set
//   FAKE_BACKEND_DASHBOARD   links: the dashboard is three links the window cannot show
//                            (mailto:, another host, tel:), each a third of the page;
//                            form: the dashboard is a link to a customer form;
//                            exports: four downloads, each a quarter of the page (two
//                            links with `download`, a link to a PDF download, a file the
//                            page makes itself)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

void record(const std::string& line) {
    const std::string path = env("FAKE_BACKEND_RECORD");
    if (path.empty()) return;
    std::ofstream(path, std::ios::app) << line << "\n";
}

void write_noise(int fd, long bytes) {
    const std::string chunk(4096, 'x');
    while (bytes > 0) {
        const auto size = static_cast<std::size_t>(std::min<long>(bytes, 4096));
        const ssize_t written = ::write(fd, chunk.data(), size);
        if (written <= 0) return;
        bytes -= written;
    }
}

std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
           "</title><style>html,body{margin:0;height:100%}a,button{display:block;width:100%;"
           "height:50vh;border:0;margin:0;font-size:40px}</style></head><body>" +
           body + "</body></html>";
}

std::string answer(const std::string& path) {
    std::string status = "200 OK", type = "text/html; charset=utf-8", disposition, body;
    if (path == "/health" || path == "/health/") {
        type = "application/json";
        body = R"({"status":"ok","service":"zelmo_zavovez"})";
    } else if (path == "/dashboard" && env("FAKE_BACKEND_DASHBOARD") == "links") {
        body =
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Links</title><style>"
            "html,body{margin:0;height:100%}a{display:block;width:100%;height:33.3vh;"
            "background:#30a050;color:white;font-size:40px}</style></head><body>"
            "<a id=\"mail\" href=\"mailto:info@example.com\">E-Mail</a>"
            "<a id=\"web\" href=\"https://www.example.ch/agb\">Website</a>"
            "<a id=\"phone\" href=\"tel:+41441234567\">Telefon</a></body></html>";
    } else if (path == "/dashboard" && env("FAKE_BACKEND_DASHBOARD") == "form") {
        body = page("Dashboard",
                    "<a id=\"new\" href=\"/customers/new\" style=\"height:100vh;"
                    "background:#2050c0;color:white\">Neuer Kunde</a>");
    } else if (path == "/dashboard" && env("FAKE_BACKEND_DASHBOARD") == "exports") {
        const std::string quarter = "style=\"height:25vh;background:#2050c0;color:white\"";
        body = page(
            "Exporte",
            "<a id=\"json\" href=\"/customers/export\" download " + quarter +
                ">JSON exportieren</a><a id=\"csv\" href=\"/customers/export.csv\" download " +
                quarter + ">CSV exportieren</a><a id=\"pdf\" href=\"/invoices/3/pdf/download\" " +
                quarter +
                ">PDF herunterladen</a><a id=\"note\" href=\"data:text/plain;charset=utf-8,"
                "Notiz%20aus%20der%20Seite\" download=\"notiz.txt\" " +
                quarter + ">Notiz speichern</a>");
    } else if (path == "/customers/export" || path == "/customers/export.csv" ||
               path == "/invoices/3/pdf/download") {
        // The exports and the PDF answer as the backend's do: as attachments.
        const bool json = path == "/customers/export";
        const bool csv = path.ends_with(".csv");
        type = json ? "application/json" : csv ? "text/csv; charset=utf-8" : "application/pdf";
        const std::string name = json  ? "zelmo-auftrag-kunden.json"
                                 : csv ? "zelmo-auftrag-kunden.csv"
                                       : "RE-2024-0003.pdf";
        disposition = "attachment; filename=\"" + name + "\"";
        body = json ? "[]" : csv ? "Name\r\n" : "%PDF-1.4\n%%EOF\n";
    } else if (path == "/customers/new") {
        // The field fills the upper half, the button the lower half of the window.
        body = page("Neuer Kunde",
                    "<form action=\"/customers/saved\" method=\"get\"><input id=\"name\" "
                    "name=\"name\" style=\"display:block;width:100%;height:50vh;"
                    "box-sizing:border-box;font-size:40px\"><button id=\"save\" "
                    "style=\"background:#e0a020\">Speichern</button></form>");
    } else if (path == "/customers/saved") {
        body = page("Gespeichert",
                    "<p style=\"margin:0;height:100vh;background:#8040a0;color:white\">"
                    "Gespeichert</p>");
    } else if (path == "/dashboard") {
        body = page("Dashboard",
                    "<a id=\"download\" target=\"_blank\" href=\"/quotes/7/pdf/download/\" "
                    "style=\"background:#2050c0;color:white\">PDF</a>"
                    "<button id=\"preview\" onclick=\"window.open('/quotes/7/pdf')\" "
                    "style=\"background:#e0a020\">Vorschau</button>");
    } else {
        // A text field with the focus: Backspace there deletes and must not go back.
        body = page("Seite", "<p>" + path + "</p><input id=\"field\" value=\"Text\" autofocus>");
    }
    if (!disposition.empty()) type += "\r\nContent-Disposition: " + disposition;
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

int main(int argc, char** argv) {
    if (!env("FAKE_BACKEND_IGNORE_TERM").empty()) ::signal(SIGTERM, SIG_IGN);
    record("start " + std::to_string(::getpid()));
    if (argc != 5 || std::strcmp(argv[1], "--host") != 0 ||
        std::strcmp(argv[2], "127.0.0.1") != 0 || std::strcmp(argv[3], "--port") != 0) {
        record("bad arguments");
        return 2;
    }
    const int port = std::atoi(argv[4]);
    const std::string mode = env("FAKE_BACKEND_MODE", "healthy");
    const std::string errors = env("FAKE_BACKEND_ERRORS");
    if (!errors.empty()) (void)!::write(STDERR_FILENO, errors.data(), errors.size());
    if (mode == "exit") return 3;

    const long noise = std::atol(env("FAKE_BACKEND_NOISE_BYTES", "0").c_str());
    write_noise(STDOUT_FILENO, noise);
    write_noise(STDERR_FILENO, noise);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::atol(env("FAKE_BACKEND_DELAY_MS", "0").c_str())));

    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
        record("cannot listen");
        return 4;
    }
    record("listening " + std::to_string(port));

    std::vector<int> held;  // silent mode keeps every connection open, unanswered
    for (;;) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) continue;
        if (mode == "silent") {
            held.push_back(connection);
            continue;
        }
        std::string request;
        char buffer[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const auto line_end = request.find("\r\n");
        const std::string line = request.substr(0, line_end);
        record(line);
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        const std::string path =
            first == std::string::npos ? "/" : line.substr(first + 1, second - first - 1);
        const std::string reply = answer(path.substr(0, path.find('?')));
        (void)!::write(connection, reply.data(), reply.size());
        ::shutdown(connection, SHUT_WR);
        ::close(connection);
    }
}
