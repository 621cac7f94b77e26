#pragma once

#include <filesystem>
#include <functional>
#include <string>

// Test data that takes seconds to make (key pairs, certificate chains) and that many test processes
// need: ctest starts one process per test, so it is made once per user, generator and day, into a
// folder under the temporary directory named after them, and shared from there. The first process
// makes it under a lock while the others wait; a half-made folder is never published.
// `generator` is the text that decides the content (a script's source); `make` fills the folder it
// is given. Returns the published folder, which callers must not change: see CopyOfSharedFolder.
std::filesystem::path SharedGeneratedFolder(const std::string& kind, const std::string& generator,
                                            const std::function<void(const std::filesystem::path&)>& make);

// The same, copied into `target` (created when missing) for a process that writes beside the files.
void CopyOfSharedFolder(const std::string& kind, const std::string& generator,
                        const std::function<void(const std::filesystem::path&)>& make,
                        const std::filesystem::path& target);
