// What the hardware probe asks of the operating system: the installed physical memory and
// the processor's description.
#pragma once
#include <optional>
#include <string>

namespace ternivaldo::platform {

// The installed memory in bytes as the system query prints it (decimal text, possibly with
// surrounding white space); absent when the query cannot run. On Windows this is PowerShell's
// TotalPhysicalMemory output, elsewhere the kernel's total memory.
std::optional<std::string> installed_memory_output();

// The processor's model name as the system describes it; absent when it cannot be read.
std::optional<std::string> processor_model_name();

}  // namespace ternivaldo::platform
