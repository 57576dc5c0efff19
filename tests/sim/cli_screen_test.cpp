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
    const std::string cmd = std::string(QX_SIM_BINARY) + " --batch " + args + " </dev/null >/dev/null 2>" +
                            err.string();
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

} // namespace
