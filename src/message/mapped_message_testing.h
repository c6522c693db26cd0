// The mapped reader's test seam, defined in mapped_message.cpp. Only tests include this header.
#pragma once

namespace kiv_message {

// Called with the file descriptor after a message is mapped and before any of its segments is
// read, so that a test can cut the file at that moment; nullptr (the default) calls nothing.
void set_after_map_hook(void (*hook)(int fd));

}  // namespace kiv_message
