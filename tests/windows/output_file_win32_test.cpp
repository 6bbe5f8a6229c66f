// Who else has an output file: a second Kelvanto writer (told by its named
// mutex) or another program that holds the file open and keeps writers out,
// as a spreadsheet does with an open CSV.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "meter/output_file.h"

using namespace kelvanto;
using namespace kelvanto::cli;

namespace {

std::string tempPath(const char* name) {
    char folder[MAX_PATH];
    ::GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name;
}

}  // namespace

TEST(OutputFileWin32, ASecondWriterIsToldFromAProgramThatHoldsTheFileOpen) {
    const std::string path = tempPath("kelvanto-output-file-test.csv");
    ::DeleteFileA(path.c_str());
    std::string error;
    std::unique_ptr<LineSink> first, second;
    ASSERT_EQ(openOutputFile(path, ExistingFile::Append, &first, &error), OutputOpen::Opened) << error;
    EXPECT_EQ(openOutputFile(path, ExistingFile::Append, &second, &error), OutputOpen::InUse);
    std::atomic<bool> stop{false};
    EXPECT_TRUE(first->write("time,value\r\n", stop, &error)) << error;
    first.reset();

    // Read, and no writer let in: what a spreadsheet does.
    const HANDLE reader = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(openOutputFile(path, ExistingFile::Append, &second, &error), OutputOpen::OpenElsewhere);
    ::CloseHandle(reader);
    // Let go, the file is ours again, and no mutex was left behind.
    EXPECT_EQ(openOutputFile(path, ExistingFile::Append, &second, &error), OutputOpen::Opened) << error;
    second.reset();
    ::DeleteFileA(path.c_str());
}

TEST(OutputFileWin32, AMissingFolderInTheCommonWords) {
    std::string error;
    std::unique_ptr<LineSink> sink;
    EXPECT_EQ(openOutputFile(tempPath("no-such-folder-kelvanto\\x.csv"), ExistingFile::Append, &sink, &error),
              OutputOpen::Failed);
    EXPECT_EQ(error, "No such file or directory");
}
