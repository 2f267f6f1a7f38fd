/*
 * Makes two process-wide platform calls before run(), which starts the threads and never returns.
 */
#include "core/platform/free_memory.hpp"
#include "core/platform/open_files.hpp"
#include "desktop/src/startup.hpp"

int main() {
    ternivaldo::platform::fix_heap_thresholds();
    ternivaldo::platform::raise_open_file_limit();
    ternivaldo::desktop::run();
}
