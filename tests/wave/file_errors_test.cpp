// File-system failures come back as the codes Windows gives for them, and the read
// touches the caller's buffer only the way a Windows read would.
#include "wave/wav_file.h"
#include "wav_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace brellow::testing;
using DirectX::LoadWaveFile;
using DirectX::ReadFileContents;
using DirectX::WaveFileData;

namespace fs = std::filesystem;

// Eight hex digits make a mismatch readable as the usual HRESULT form, for instance 0x80070002 for
// a missing file, where the signed value would print as a negative decimal. The text needs 11
// bytes with its terminator, so 16 is enough.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Starts from an empty buffer and a fresh WaveFileData on every call and drops both on return, so
// callers see the result code alone and no state passes from one row to the next.
HRESULT Load(const PathString& path) {
    std::unique_ptr<uint8_t[]> buffer;
    WaveFileData data;
    return LoadWaveFile(path.c_str(), buffer, &data);
}

// Tests call this again to get the expected bytes, so it has to build the same file each time. It
// also has to be longer than 34 bytes, because SizeLimits cuts its prefixes from it.
Bytes ValidWav() { return SimpleWav(SampleKind::Pcm16, 1, 22050, 8); }

struct PathCase {
    std::string name;
    PathString path;
    HRESULT expected;
};

// Gives each test a directory named after the test, so files such as missing.wav are really absent
// and tests don't meet each other's leftovers.
class FileErrors : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = TestTempDir() + "/file-errors-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The error_code overload reports a failed removal here instead of throwing, so cleanup
        // can't turn a passing test into a failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string dir_;
};

TEST_F(FileErrors, PathsGiveTheWindowsCodes) {
    const std::string file = dir_ + "/present.wav";
    ASSERT_TRUE(WriteFile(file, ValidWav()));
    std::vector<PathCase> cases = {
        {"present file", ToPathString(file), S_OK},
        {"missing file", ToPathString(dir_ + "/missing.wav"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"missing directory", ToPathString(dir_ + "/no-dir/missing.wav"),
         HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
        {"missing relative file", ToPathString("brellow-surely-missing.wav"),
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"a directory", ToPathString(dir_), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
    };
#if !defined(_WIN32)
    // A path we cannot turn into the file system's encoding; Windows takes such names.
    const std::u16string lone = u"/lone-\xD800-surrogate.wav";
    // The hex escape takes in every hex digit that follows, so the character after it must not be
    // one; here the dot ends it.
    const std::u16string loneLow = u"/lone-\xDC00.wav";
    // Both halves are there, but the low one comes first, so they don't form a pair.
    const std::u16string reversed = u"/pair-\xDC00\xD800.wav";
    // Copied unit by unit, because ToPathString starts from UTF-8 text, which has no valid form
    // for a lone surrogate.
    cases.push_back({"lone high surrogate", PathString(lone.begin(), lone.end()), E_INVALIDARG});
    cases.push_back({"lone low surrogate", PathString(loneLow.begin(), loneLow.end()), E_INVALIDARG});
    cases.push_back({"surrogates reversed", PathString(reversed.begin(), reversed.end()), E_INVALIDARG});
    // How our own mapping answers cases whose Windows code depends on the path's shape.
    cases.push_back({"file used as a directory", ToPathString(file + "/inner.wav"),
                     HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)});
    cases.push_back({"empty path", PathString(), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)});
    // The last component is 304 bytes long, above the 255 that common file systems allow for a
    // single name.
    cases.push_back({"name too long", ToPathString(dir_ + "/" + std::string(300, 'a') + ".wav"),
                     HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)});
#endif
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which path
    // gave the wrong code.
    for (const PathCase& row : cases) EXPECT_EQ(Hex(Load(row.path)), Hex(row.expected)) << row.name;
}

TEST_F(FileErrors, NullNameIsInvalidArgument) {
    std::unique_ptr<uint8_t[]> buffer;
    // 77 is a marker: if it is still there after the call, bytesRead was not written.
    uint32_t read = 77;
    EXPECT_EQ(Hex(ReadFileContents(nullptr, buffer, read)), Hex(E_INVALIDARG));
    EXPECT_EQ(read, 77u);
}

TEST_F(FileErrors, NonAsciiNameLoads) {
    // U+00FC, U+00EF and U+1F3B5 (a surrogate pair in UTF-16).
    const std::string name = dir_ + "/\xC3\xBC\xC3\xAF-\xF0\x9F\x8E\xB5.wav";
    ASSERT_TRUE(WriteFile(name, ValidWav()));
    const PathString wide = ToPathString(name);
    // Counts UTF-16 units after the directory: the slash, two single-unit letters, the hyphen, two
    // units for the surrogate pair and four for ".wav". Since dir_.size() counts bytes, the sum
    // holds only while the temporary directory's path is ASCII.
    ASSERT_EQ(wide.size(), dir_.size() + 1 + 2 + 1 + 2 + 4);
    EXPECT_EQ(Hex(Load(wide)), Hex(S_OK));
}

// The size limits come before any parsing, and bytesRead is written only when the
// read itself happens.
TEST_F(FileErrors, SizeLimits) {
    Bytes bytes = ValidWav();
    struct SizeCase {
        size_t size;
        HRESULT readResult;
        HRESULT loadResult;
    };
    // The rows sit on both sides of the smallest size the read accepts. At 33 bytes the read
    // itself refuses; at 34 it succeeds, and the load then fails with end-of-file because the
    // header is cut short.
    for (const SizeCase row : {SizeCase{0, E_FAIL, E_FAIL}, SizeCase{33, E_FAIL, E_FAIL},
                               SizeCase{34, S_OK, HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)}}) {
        SCOPED_TRACE(row.size);
        TempFile file(Bytes(bytes.begin(), bytes.begin() + row.size));
        std::unique_ptr<uint8_t[]> buffer;
        uint32_t read = 77;
        EXPECT_EQ(Hex(ReadFileContents(file.widePath().c_str(), buffer, read)), Hex(row.readResult));
        EXPECT_EQ(read, row.readResult == S_OK ? row.size : 77u);
        EXPECT_EQ(Hex(Load(file.widePath())), Hex(row.loadResult));
    }
}

// 2^32 is the first size that a 32-bit count can't hold; cut to 32 bits it would look like an
// empty file. The buffer starts with a real allocation so that the pointer comparison at the end
// shows it was neither freed nor replaced.
TEST_F(FileErrors, FourGiBIsRefusedBeforeAllocating) {
    const std::string name = dir_ + "/huge.wav";
    ASSERT_TRUE(WriteFile(name, ValidWav()));
    std::error_code error;
    fs::resize_file(name, uint64_t{1} << 32, error);  // sparse: no disk space used
    if (error) GTEST_SKIP() << "cannot make a sparse 4 GiB file here: " << error.message();
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[4]);
    const uint8_t* before = buffer.get();
    uint32_t read = 77;
    EXPECT_EQ(Hex(ReadFileContents(ToPathString(name).c_str(), buffer, read)), Hex(E_FAIL));
    EXPECT_EQ(read, 77u);
    EXPECT_EQ(buffer.get(), before);
}

TEST_F(FileErrors, SuccessfulReadReplacesTheBuffer) {
    TempFile file(ValidWav());
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[4]);
    const uint8_t* before = buffer.get();
    uint32_t read = 0;
    // A failure before the allocation leaves the caller's buffer as it was.
    EXPECT_TRUE(FAILED(ReadFileContents(ToPathString(dir_ + "/missing.wav").c_str(), buffer, read)));
    EXPECT_EQ(buffer.get(), before);
    ASSERT_EQ(ReadFileContents(file.widePath().c_str(), buffer, read), S_OK);
    EXPECT_NE(buffer.get(), nullptr);
    EXPECT_EQ(read, ValidWav().size());
    EXPECT_EQ(std::memcmp(buffer.get(), ValidWav().data(), read), 0);
}

// Each read carries on where the previous one stopped, and one past the end delivers
// what is left, then nothing.
TEST_F(FileErrors, ReadsInPiecesContinueWhereTheLastStopped) {
    const Bytes bytes = ValidWav();
    TempFile file(bytes);
    brellow::platform::File reader;
    ASSERT_EQ(Hex(reader.Open(file.widePath().c_str())), Hex(S_OK));
    // Eight spare bytes filled with 0xEE lie past the file's data, so the oversized read below has
    // room and a write beyond the delivered count can be seen.
    std::vector<uint8_t> got(bytes.size() + 8, 0xEE);
    const uint32_t first = 10, rest = static_cast<uint32_t>(bytes.size()) - first;
    uint32_t n = 0;
    ASSERT_EQ(Hex(reader.Read(got.data(), first, n)), Hex(S_OK));
    EXPECT_EQ(n, first);
    // Asks for eight bytes more than remain; the read still succeeds, and n tells how many really
    // came.
    ASSERT_EQ(Hex(reader.Read(got.data() + first, rest + 8, n)), Hex(S_OK));
    EXPECT_EQ(n, rest);
    EXPECT_EQ(std::memcmp(got.data(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(got[bytes.size()], 0xEE);
    // At the end of the file a read is a success with a count of zero, so a caller has to look at
    // n and not just at the result.
    ASSERT_EQ(Hex(reader.Read(got.data(), 4, n)), Hex(S_OK));
    EXPECT_EQ(n, 0u);
    // Opened again, the same object reads from the start.
    ASSERT_EQ(Hex(reader.Open(file.widePath().c_str())), Hex(S_OK));
    ASSERT_EQ(Hex(reader.Read(got.data(), 4, n)), Hex(S_OK));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::memcmp(got.data(), bytes.data(), 4), 0);
}

#if !defined(_WIN32)

// Each link names the other, so the path never reaches a file. The second target doesn't exist yet
// when the first link is made, which symlink allows.
TEST_F(FileErrors, SymlinkLoopCannotBeResolved) {
    const std::string a = dir_ + "/loop-a.wav", b = dir_ + "/loop-b.wav";
    ASSERT_EQ(symlink(b.c_str(), a.c_str()), 0);
    ASSERT_EQ(symlink(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(Hex(Load(ToPathString(a))), Hex(HRESULT_FROM_WIN32(ERROR_CANT_RESOLVE_FILENAME)));
}

// A plain blocking open of a FIFO for reading waits until some process opens it for writing. None
// does here, so such an open would stall the whole test run instead of returning a code.
TEST_F(FileErrors, FifoDoesNotHang) {
    const std::string fifo = dir_ + "/pipe.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Hex(Load(ToPathString(fifo))), Hex(E_FAIL));  // no writer: zero bytes
}

// Root reads through any permission bits, so the check runs in a child that has given
// up root (as the unprivileged "nobody"); as a normal user it runs in a child too.
TEST_F(FileErrors, AccessDenied) {
    const std::string locked = dir_ + "/locked.wav";
    const std::string lockedDir = dir_ + "/locked-dir";
    ASSERT_TRUE(WriteFile(locked, ValidWav()));
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    fs::create_directories(lockedDir);
    ASSERT_TRUE(WriteFile(lockedDir + "/inside.wav", ValidWav()));
    // Without search permission on the directory the file inside can't be reached, although its
    // own mode would allow reading.
    ASSERT_EQ(chmod(lockedDir.c_str(), 0), 0);
    // The child may run as another user, so both enclosing directories are opened up; otherwise a
    // denial could come from them and not from the locked entries.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod(TestTempDir().c_str(), 0755), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because a process that has given up root may no longer change its
        // group. Exit code 100 tells the parent that root could not be dropped.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        if (geteuid() == 0) _exit(100);
        const bool file = Load(ToPathString(locked)) == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        const bool inDir =
            Load(ToPathString(lockedDir + "/inside.wav")) == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        // Each failed check sets its own bit: 0 means both were denied as expected, 3 that neither
        // was. _exit leaves without running the exit handlers or flushing the stdio buffers
        // inherited from the parent.
        _exit((file ? 0 : 1) | (inDir ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Permission comes back before the checks below, which can leave the test early, so that
    // TearDown can enter the directory and delete it.
    chmod(lockedDir.c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    // This must come before the bit checks: 100 has neither bit 1 nor bit 2 set, so a child that
    // tested nothing would pass both.
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "cannot drop root to test access denial";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "unreadable file";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "file in an unsearchable directory";
}

#endif

}  // namespace
