#pragma once

#include <cstddef>
#include <string>

// Writes data as a compressed file of the tool's own format, handing it to the writer in pieces of
// `step` bytes.
void WriteCompressedFile(const std::string& path, const std::string& data, std::size_t step = 1 << 20);
