#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelmo::shell::win32 {

// What a second start hands to the running instance.
struct HandOver {
    std::vector<std::string> arguments;
    std::string working_folder;
};

// One instance per application identifier and user session: a named mutex says whether an
// instance runs, a named pipe carries a second start's arguments and working folder to it.
class SingleInstanceGuard {
  public:
    using Receiver = std::function<void(HandOver)>;

    // The first start owns the guard and gets every hand-over in receiver, on a thread of
    // the guard (post it to the event loop). A later start hands over and gets nullptr: it
    // ends with exit code 0. When the guard cannot be set up the program runs unguarded.
    static std::unique_ptr<SingleInstanceGuard> acquire(const std::string& key,
                                                        const HandOver& own_start,
                                                        Receiver receiver);

    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard();

  private:
    SingleInstanceGuard(HANDLE mutex, std::wstring pipe_name, Receiver receiver);
    void listen();

    HANDLE mutex_;
    std::wstring pipe_name_;
    Receiver receiver_;
    HANDLE stop_;
    std::thread listener_;
};

// The arguments and working folder of this start.
HandOver this_start();

// Un-minimises the window and brings it to the front.
void restore_and_focus(HWND window);

// The wire form of a hand-over and back; decoding fails on anything malformed.
std::string encode_hand_over(const HandOver& hand_over);
bool decode_hand_over(const std::string& bytes, HandOver& hand_over);

}  // namespace zelmo::shell::win32
