// The screen options of the quorvex-sim command.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Runs quorvex-sim in batch mode with `args` and an empty script; returns the exit status and
// standard error.
std::pair<int, std::string> run_batch(const std::string& args, const fs::path& dir) {
    const fs::path err = dir / "err";
    const std::string cmd =
        std::string(QX_SIM_BINARY) + " --batch " + args + " </dev/null >/dev/null 2>" + err.string();
    const int raw = std::system(cmd.c_str());
    std::ifstream f(err);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1,
            std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>())};
}

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("qx_cli_screen_" + std::to_string(::getpid()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

TEST(CliScreen, ScreenOptionWritesThePictureOfTheGlassAsPng) {
    TempDir dir;
    const fs::path png = dir.path / "screen.png";
    const auto [status, err] = run_batch("--screen " + png.string(), dir.path);
    ASSERT_EQ(status, 0) << err;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, png.c_str()));
    EXPECT_EQ(image.width, 128u * 4);
    EXPECT_EQ(image.height, 64u * 4);
    png_image_free(&image);
    EXPECT_FALSE(fs::exists(png.string() + ".tmp"));
}

TEST(CliScreen, ScreenOptionOnABoardWithoutScreenIsABadUsage) {
    TempDir dir;
    const auto [status, err] = run_batch("--no-screen --screen " + (dir.path / "s.png").string(), dir.path);
    EXPECT_EQ(status, 2);
    EXPECT_NE(err.find("--screen needs a board with a screen"), std::string::npos) << err;
}

TEST(CliScreen, BoardWithoutScreenRunsTheConsole) {
    TempDir dir;
    const auto [status, err] = run_batch("--no-screen", dir.path);
    EXPECT_EQ(status, 0) << err;
}

// The terminal console (standard input not a terminal here, so no raw mode): Ctrl-\\ draws the
// glass, framed, 32 lines of half blocks; the end of the input ends the run.
TEST(CliScreen, CtrlBackslashDrawsTheScreenInTheTerminalConsole) {
    TempDir dir;
    const fs::path in = dir.path / "in", out = dir.path / "out";
    std::ofstream(in, std::ios::binary) << "\x1c";
    const std::string cmd =
        std::string(QX_SIM_BINARY) + " <" + in.string() + " >" + out.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string top = "\u250C", bottom = "\u2514";
    for (int i = 0; i < 128; ++i) {
        top += "\u2500";
        bottom += "\u2500";
    }
    const size_t start = text.find(top + "\u2510\r\n");
    ASSERT_NE(start, std::string::npos) << text;
    const size_t end = text.find(bottom + "\u2518\r\n", start);
    ASSERT_NE(end, std::string::npos);
    size_t lines = 0;
    for (size_t i = start; i < end; i = text.find("\r\n", i) + 2) {
        ++lines;
    }
    EXPECT_EQ(lines, 33u); // the top border and 32 lines of pixels
}

} // namespace
