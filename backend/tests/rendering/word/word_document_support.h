/*
 * Checks finished documents from the outside: the bytes go to a numbered file in a temporary
 * folder, a Python script reads that file through the shell, and its JSON output comes back to the
 * test. The folder name carries the process id, which keeps parallel test processes apart. A
 * failed script run records a test failure and yields an empty object, so callers look for a key
 * such as "paragraphs" before they index.
 */
#pragma once

// Commands, temporary folders, a python-docx reading and an item row for the Word file tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "app/rendering/word/docx_writer.h"
#include "app/rendering/word/word_document.h"
#include "app/rendering/word/word_format.h"
#include "rendering/pdf/pdf_tools.h"

namespace zelmo::rendering::word::word_document_support {

namespace fs = std::filesystem;

// Captures standard output alone; a command that wants its errors in the text adds 2>&1 itself.
// status receives the raw result of pclose, not a decoded exit code: on Linux an exit code of 1
// arrives as 256.
inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int rc = pclose(pipe);
    if (status) *status = rc;
    return out;
}

inline bool in_ci() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

inline fs::path temp_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a command opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// python-docx's view of the file; fails the test when it cannot read it.
inline Json read_back(const std::string& bytes) {
    static const fs::path dir = temp_dir("zelmo-word-read");
    static int counter = 0;
    const fs::path file = dir / ("doc" + std::to_string(++counter) + ".docx");
    write_file(file, bytes);
    int status = 0;
    const std::string out = run_command("/usr/bin/python3 " ZELMO_SOURCE_RESOURCE_DIR
                                        "/tests/rendering/word/read_docx.py '" +
                                            file.string() + "' 2>&1",
                                        &status);
    EXPECT_EQ(status, 0) << out;
    if (status != 0) return Json::object();
    return Json::parse(out);
}

inline Json item(std::string title, double total, std::string unit = "Stk") {
    return Json{{"item_kind", "article"}, {"product_id", 1}, {"name", title},
                {"description", ""},      {"quantity", 2},   {"unit_label", unit},
                {"line_total", total}};
}

}  // namespace zelmo::rendering::word::word_document_support
