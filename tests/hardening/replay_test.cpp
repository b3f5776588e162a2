// Every input in the export fuzzer's corpus, run through the same driver: any crash or
// broken promise the fuzzer ever found stays fixed.
#include "export_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRELLOW_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRELLOW_SANITIZED 1
#endif
#endif
#if defined(BRELLOW_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// A sanitizer report ends the process before the test can say which input it was.
std::string g_current;
#if defined(BRELLOW_SANITIZED)
void NameCurrentInput() {
    if (!g_current.empty()) std::fprintf(stderr, "while replaying %s\n", g_current.c_str());
}
#endif

std::vector<std::filesystem::path> CorpusFiles() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(BRELLOW_EXPORT_CORPUS))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(ExportCorpusReplay, EveryInputKeepsEveryPromise) {
    const auto files = CorpusFiles();
    ASSERT_FALSE(files.empty()) << "no corpus in " << BRELLOW_EXPORT_CORPUS;
#if defined(BRELLOW_SANITIZED)
    __sanitizer_set_death_callback(NameCurrentInput);
#endif
    for (const auto& file : files) {
        g_current = file.string();
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(brellow::fuzzing::RunExportSequence(data.data(), data.size()), "")
            << "input " << file.filename();
    }
    g_current.clear();
}

}  // namespace
