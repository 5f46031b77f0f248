#pragma once

namespace velmora::gtk {

struct Shell;

// The page loads only once every load outside its own scheme is blocked, so
// that it reaches the network only through commands. start_page_filter starts
// compiling those rules; the compile's answer comes through the main loop,
// removes the compile's files and goes on with the start (rules_answered).
// page_filter_compiling says whether it has yet to answer. page_setup_failed
// reports a failed compile, or a command channel that cannot be loaded, as a
// failed start (true then); load_page loads the page in the view once the
// rules are in place. finish_page_filter waits for the answer where no loop
// will take it: a start that ends before its application's loop ran, or
// after a second start's loop handed on its activation.
void start_page_filter(Shell& shell);
bool page_filter_compiling(const Shell& shell);
void finish_page_filter(Shell& shell);
bool page_setup_failed(Shell& shell);
void load_page(Shell& shell);

}  // namespace velmora::gtk
