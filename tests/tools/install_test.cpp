// Installation as a C user meets it: `cmake --install` into a fresh prefix puts the header, the
// library with its soname link, kvda, kvda-racksim, kvda.pc and the CMake package there; the
// example application builds against that copy with pkg-config and with find_package(kvda), and
// both builds run against the installed simulator, as does the installed kvda.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "racksim.h"

namespace kvda::tooltest {
namespace {

const std::string kSource = KVDA_SOURCE_DIR;
// Built from kSource, so it has to stay below it: globals in one file are initialised in the order
// they are defined.
const std::string kExample = kSource + "/examples/acquire.c";

// Goes through /bin/sh so that commands can use $(...), && and variable assignments. The long
// default timeout is meant for builds; runs of the example pass 60 s.
ProcessResult shell(const std::string &command, double timeout_s = 240) {
  return run({"/bin/sh", "-c", command}, timeout_s);
}

// Single quotes keep blanks and $ in a path from the shell; the text itself must not contain a
// single quote.
std::string quoted(const std::string &s) {
  return "'" + s + "'";
}

// readlink adds no terminating zero, hence the string built from its length, and returns -1 for a
// missing file or one that is no link. The link's stored text is compared, so an absolute path to
// the same file does not count.
bool is_symlink_to(const std::string &path, const std::string &target) {
  char buf[4096];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 && std::string(buf, static_cast<size_t>(n)) == target;
}

class Installed : public ::testing::Test {
 protected:
  // Runs for every test, so each has its own fresh copy. A failed assertion here keeps the test's
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(file_exists(kExample)) << kExample;
    const ProcessResult r =
        run({KVDA_CMAKE_COMMAND, "--install", KVDA_BINARY_DIR, "--prefix", prefix.path()}, 240);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  std::string at(const std::string &relative) const { return prefix.path() + "/" + relative; }
  // The library directory's name comes from the build's configuration. An empty name gives the
  // directory itself, as used for LD_LIBRARY_PATH.
  std::string lib(const std::string &name) const {
    return at(std::string(KVDA_INSTALL_LIBDIR) + "/" + name);
  }

  // Runs an installed program against a simulator started from the installed copy.
  ProcessResult against_sim(const std::vector<std::string> &argv_before_address,
                            const std::vector<std::string> &after = {}) {
    // Kept in the fixture, so the simulator outlives this call and runs until the test ends.
    sim = std::make_unique<RackSimAt>(at("bin/kvda-racksim"));
    std::vector<std::string> argv = argv_before_address;
    argv.push_back(sim->address());
    argv.insert(argv.end(), after.begin(), after.end());
    return run(argv, 60);
  }

  // A simulator process from a given program file.
  class RackSimAt {
   public:
    explicit RackSimAt(const std::string &program) {
      address_ = unused_loopback_address();
      process_ = std::make_unique<Process>(std::vector<std::string>{program, "-a", address_});
      // Waits up to 5 s for the simulator to say it is listening, so that a client does not
      // connect too early.
      wait_until(5, [&] { return process_->out_so_far().find("listening") != std::string::npos; });
    }
    ~RackSimAt() {
      process_->send(SIGTERM);
      process_->wait(5);
    }
    const std::string &address() const { return address_; }

   private:
    std::string address_;
    std::unique_ptr<Process> process_;
  };

  // Members are destroyed in reverse order: sim comes last so that its process, started from a
  // program under prefix, is stopped before prefix goes.
  TempDir prefix, work;
  std::unique_ptr<RackSimAt> sim;
};

TEST_F(Installed, PutsEverythingUnderThePrefix) {
  for (const std::string &f :
       {at("include/kvda.h"), lib("libkvda.so.3.3"), lib("pkgconfig/kvda.pc"),
        lib("cmake/kvda/kvdaConfig.cmake"), lib("cmake/kvda/kvdaConfigVersion.cmake"),
        lib("cmake/kvda/kvdaTargets.cmake"), at("bin/kvda"), at("bin/kvda-racksim")}) {
    EXPECT_TRUE(file_exists(f)) << f;
  }
  EXPECT_TRUE(is_symlink_to(lib("libkvda.so"), "libkvda.so.3.3"));
  // The soname holds the full 3.3, so a program linked with this library asks the loader for
  // exactly libkvda.so.3.3.
  const ProcessResult soname = shell("objdump -p " + quoted(lib("libkvda.so.3.3")));
  EXPECT_NE(soname.out.find("SONAME               libkvda.so.3.3"), std::string::npos);
  const ProcessResult info = against_sim({at("bin/kvda"), "info"});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("kvda10a"), std::string::npos) << info.out;
}

// The .pc file gives the linker's flags only; a prefix outside the loader's paths takes the
// README's one line more, which the program then runs with (and without which it does not).
TEST_F(Installed, ExampleBuildsWithPkgConfig) {
  // The variable is assigned and exported first because the shell expands $(pkg-config ...) before
  // it would apply an assignment placed in front of the compiler. Callers append the output name
  // and any further flags.
  const std::string pc = "PKG_CONFIG_PATH=" + quoted(lib("pkgconfig")) + " && export " +
                         "PKG_CONFIG_PATH && " + KVDA_C_COMPILER + " " + KVDA_EXAMPLE_FLAGS + " " +
                         quoted(kExample) + " $(pkg-config --cflags --libs kvda)";
  const std::string plain = work.file("acquire-plain"), program = work.file("acquire");
  const ProcessResult built_plain = shell(pc + " -o " + quoted(plain));
  ASSERT_EQ(built_plain.exit_code, 0) << built_plain.out << built_plain.err;
  const ProcessResult build =
      shell(pc + " -o " + quoted(program) + " -Wl,-rpath,$(pkg-config --variable=libdir kvda)");
  ASSERT_EQ(build.exit_code, 0) << build.out << build.err;
  sim = std::make_unique<RackSimAt>(at("bin/kvda-racksim"));
  const std::string args = " " + sim->address() + " 4 0 0.3 480";
  // LD_LIBRARY_PATH is removed so that a value from the tester's environment cannot help the
  // loader find the library; the next run does the same to show that the rpath alone is enough.
  const ProcessResult unfound = shell("env -u LD_LIBRARY_PATH " + quoted(plain) + args, 60);
  EXPECT_NE(unfound.exit_code, 0);
  EXPECT_NE(unfound.err.find("libkvda.so.3.3: cannot open shared object file"), std::string::npos)
      << unfound.err;
  const ProcessResult r = shell("env -u LD_LIBRARY_PATH " + quoted(program) + args, 60);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("slot 0: kvda10a"), std::string::npos) << r.out;
  // The program without an rpath works once the loader is told the directory, so only the lookup
  // had failed before.
  const ProcessResult with_path =
      shell("LD_LIBRARY_PATH=" + quoted(lib("")) + " " + quoted(plain) + args, 60);
  EXPECT_EQ(with_path.exit_code, 0) << with_path.out << with_path.err;
}

TEST_F(Installed, ExampleBuildsWithFindPackage) {
  const std::string src = work.file("src"), build = work.file("build");
  // The stream below does not create directories; the build directory is left to CMake.
  ASSERT_EQ(mkdir(src.c_str(), 0700), 0);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // CMake reads it.
  std::ofstream(src + "/CMakeLists.txt") << "cmake_minimum_required(VERSION 3.18)\n"
                                            "project(acquire_user C)\n"
                                            "find_package(kvda 3.3 REQUIRED)\n"
                                            "add_executable(acquire "
                                         << kExample
                                         << ")\n"
                                            "target_link_libraries(acquire PRIVATE kvda::kvda)\n";
  const std::string cmake = KVDA_CMAKE_COMMAND;
  // CMAKE_PREFIX_PATH leads find_package to the fresh copy. The flags go to the linker too, as in
  // the pkg-config build, where one command compiles and links.
  const ProcessResult configure =
      run({cmake, "-S", src, "-B", build, "-DCMAKE_PREFIX_PATH=" + prefix.path(),
           "-DCMAKE_C_COMPILER=" + std::string(KVDA_C_COMPILER),
           "-DCMAKE_C_FLAGS=" + std::string(KVDA_EXAMPLE_FLAGS),
           "-DCMAKE_EXE_LINKER_FLAGS=" + std::string(KVDA_EXAMPLE_FLAGS)},
          120);
  ASSERT_EQ(configure.exit_code, 0) << configure.out << configure.err;
  const ProcessResult made = run({cmake, "--build", build}, 120);
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
  // No library path is set: CMake gives programs in a build tree an rpath to the shared libraries
  // they link.
  const ProcessResult r = against_sim({build + "/acquire"}, {"4", "0", "0.3", "480"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("slot 0: kvda10a"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kvda::tooltest
