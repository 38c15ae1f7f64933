// The card's paths that OXAUSB_SIM_CARD selects, reached as an application
// developer reaches them: by running the oxausb tool over the simulated card
// with the variable set, and reading its exit code and what it says.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

// An exit code of -1 stands for a tool that did not start or did not exit normally; no case
// expects it, so both fail the test.
struct ToolRun {
  int exitCode = -1;
  std::string output; // standard output and standard error
};

// A file that cannot be opened gives an empty string, which then fails the caller's search for
// expected text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool in `dir` with OXAUSB_SIM_CARD=`setting`; output to a file.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& setting,
                const std::filesystem::path& dir) {
  std::vector<std::string> env;
  // An inherited setting is dropped so that the child sees exactly one. The "=" in the prefix
  // keeps variables whose names merely begin the same way.
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("OXAUSB_SIM_CARD=", 0) != 0) {
      env.emplace_back(*e);
    }
  }
  env.push_back("OXAUSB_SIM_CARD=" + setting);
  // The pointers are taken only once `env` is complete, because a later push_back could move the
  // strings and leave them dangling. The same order holds for `argv` and `argp`.
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv = {OXAUSB_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (std::string& a : argv) {
    argp.push_back(a.data());
  }
  argp.push_back(nullptr);

  const std::filesystem::path output = dir / "output.txt";
  // The child performs these actions in the order they are added. Standard error is duplicated
  // after the output file is open, so both streams share one file offset and do not overwrite each
  // other. The change of directory makes a relative "out.csv" land in `dir`.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
  pid_t pid = -1;
  ToolRun run;
  const int spawned = posix_spawn(&pid, argp[0], &files, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns its error number directly, and on failure there is no child to wait for.
  if (spawned != 0) {
    run.output = "spawn failed";
    return run;
  }
  int status = 0;
  // The output is read only after the child has ended, otherwise it could be incomplete.
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = ReadFile(output);
  return run;
}

struct PathCase {
  const char* name;
  const char* setting; // OXAUSB_SIM_CARD
  std::vector<std::string> args;
  int exitCode;
  std::vector<std::string> said; // each appears in the tool's output
};

// 4096 samples in blocks of 256 make 16 blocks, so an event set for after block 3 falls well
// inside the run.
const std::vector<std::string> kAcquire = {"acquire", "--samples", "4096",   "--block",
                                           "256",     "-o",        "out.csv"};

TEST(CardPathsThroughTheTool, GiveTheirDocumentedCodes) {
  // The removal case shows the arithmetic: 3 blocks of 256 samples are delivered, hence "after 768
  // samples", and the stop that follows fails as well because the card is gone. The paced case
  // asks for 32 blocks at 102400 samples a second, about 80 ms, which leaves time for the status
  // to be noticed after block 4.
  const PathCase cases[] = {
      {"a stop the card never confirms",
       "pacing=none,stop=silent",
       kAcquire,
       1,
       {"StopAD failed with code 6"}},
      {"status I",
       "pacing=none,status=I",
       kAcquire,
       0,
       {"oxausb message: 单片机收到放大倍数不正确!", "wrote out.csv"}},
      {"status K after 3 blocks",
       "pacing=none,status=K@3",
       kAcquire,
       0,
       {"oxausb message: 采集卡运行已经超时!"}},
      {"a failed identity read", "fail=identity", {"check"}, 1, {"Check_Card returned 259"}},
      {"a control channel that does not open",
       "fail=channel",
       {"check"},
       1,
       {"Check_Card returned 258"}},
      {"a control channel that does not open, acquiring",
       "fail=channel",
       kAcquire,
       1,
       {"Check_Card returned 258"}},
      // Paced, so that the monitor reads the "L" while blocks remain.
      {"status L after 4 blocks",
       "status=L@4",
       {"acquire", "--rate", "102400", "--samples", "8192", "--block", "256", "-o", "out.csv"},
       0,
       {"GetData reported 102 (overflow 1)"}},
      {"a removal after 3 blocks",
       "pacing=none,remove_after=3",
       kAcquire,
       1,
       {"GetData failed with code 4", "after 768 samples", "StopAD failed with code 2"}},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The process id keeps test processes running at the same time apart. The directory is removed
    // after each case, so no case can find an earlier one's files.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("oxausb-card-paths-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const ToolRun run = RunTool(c.args, c.setting, dir);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    for (const std::string& text : c.said) {
      EXPECT_NE(run.output.find(text), std::string::npos) << "missing: " << text << "\n"
                                                          << run.output;
    }
    std::filesystem::remove_all(dir);
  }
}

// The counterpart of the cases above: the same acquisition with no fault selected must print
// neither a message nor an overflow report, which shows that those texts come from the settings.
TEST(CardPathsThroughTheTool, ADefaultCardNeedsNoneOfThem) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("oxausb-card-paths-ok-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const ToolRun run = RunTool(kAcquire, "pacing=none", dir);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.find("oxausb message"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("reported 102"), std::string::npos) << run.output;
  std::filesystem::remove_all(dir);
}

} // namespace
