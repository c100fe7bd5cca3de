// Starting child processes: posix_spawn with an argument vector, never a
// shell; the standard streams over pipes; the child's end through a pidfd.
#pragma once

#include <cstddef>
#include <cstdint>

namespace osp {

// The parent's ends of the three standard-stream pipes, close-on-exec and
// non-blocking; -1 where there is none.
struct SpawnPipes {
  int iStdin = -1;
  int iStdout = -1;
  int iStderr = -1;
};

struct SpawnChild {
  int iPid = -1;
  int iPidFd = -1;  // readable once the child has ended
};

// Creates the three pipes: the parent's ends in a_ppipes, the child's ends
// (stdin, stdout, stderr order) in a_piChild. False with the last error set;
// nothing is left open then.
bool SpawnPipesCreate(SpawnPipes* a_ppipes, int a_piChild[3]);
void SpawnPipesClose(SpawnPipes* a_ppipes);
void SpawnFdsClose(int* a_piFds, int a_iCount);

// Splits a command line into arguments: blanks separate, double quotes group,
// a backslash before a quote or a backslash escapes it, any other backslash
// stands for itself. Writes the texts one after the other into a_szOut and
// their starts into a_ppszArgv (NULL-terminated). False when it does not fit.
bool SplitCommandLine(const char* a_szLine, char* a_szOut, size_t a_sizeOut, char** a_ppszArgv, int a_iMaxArgs);
// Appends one argument in the form SplitCommandLine reads back unchanged.
bool QuoteArgument(const char* a_szArg, char* a_szLine, size_t a_sizeLine);

// Starts a_ppszArgv[0] (searched on PATH when it holds no "/") with the
// environment a_ppszEnv in the folder a_szDir (NULL: ours). With a_piChild
// the child's standard streams are those descriptors, else ours. Only the
// three standard streams reach the child. a_bNewSession detaches it from our
// session. False with the last error set (the errno of the failure).
bool SpawnProcess(char* const* a_ppszArgv, char* const* a_ppszEnv, const char* a_szDir, const int* a_piChild,
                  bool a_bNewSession, SpawnChild* a_pchild);

// The user a child runs as.
struct SpawnUser {
  uint32_t u32User = 0;
  uint32_t u32Group = 0;
};
// As SpawnProcess, but the child drops every supplementary group and takes
// the group and the user of a_puser before it starts the program (and
// before it enters a_szDir, so that it reaches only what that user may).
// Only root may change them: for anyone else it fails with EPERM unless the
// user and group are already ours. A child that could not become that user
// runs nothing.
bool SpawnProcessAsUser(char* const* a_ppszArgv, char* const* a_ppszEnv, const char* a_szDir, const int* a_piChild,
                        bool a_bNewSession, const SpawnUser* a_puser, SpawnChild* a_pchild);

// One read from a parent's end of a pipe: 0 with the count in *a_psizeRead
// (0 at the end of the pipe), or an errno value (EAGAIN when it holds
// nothing now, EINTR when interrupted).
int SpawnPipeRead(int a_iFd, void* a_pvBuffer, size_t a_sizeBuffer, size_t* a_psizeRead);
// One write to the child's input: 0 with the count in *a_psizeWritten, or an
// errno value (EPIPE once the child has closed its end, EAGAIN when the pipe
// is full). A closed end never raises SIGPIPE at us: the signal is blocked
// on this thread for the write and what the write raised is taken away.
int SpawnPipeWrite(int a_iFd, const void* a_pvData, size_t a_sizeData, size_t* a_psizeWritten);

// Reaps an ended child: 1 ended (exit code set: the code, or 128 + signal for
// a child killed by a signal), 0 still running, -1 failure.
int SpawnReap(SpawnChild* a_pchild, uint32_t* a_pu32ExitCode);
// Sends SIGKILL through the pidfd; false with the last error set.
bool SpawnKill(const SpawnChild* a_pchild);
// Releases the pidfd (the process itself is left alone).
void SpawnChildClose(SpawnChild* a_pchild);
// Releases a child that no one will wait for: it runs on, and once it has
// ended a later spawn reaps it, so that it does not stay behind as a zombie.
void SpawnChildAbandon(SpawnChild* a_pchild);

}  // namespace osp
