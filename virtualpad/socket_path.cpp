/*
 * Picks the control socket's path and judges whether the folder, the socket and the process at the
 * other end belong to an acceptable user. The *Problem functions decide from values passed in and
 * return a sentence fragment, empty when all is well; checkSocketPlace and checkSocketPeer fetch
 * those values from the system and put the subject in front. checkSocketPlace works before a
 * connection exists, checkSocketPeer needs a connected socket. The environment is read again on
 * each call, so it must not change between choosing a path and checking it.
 */
#include "virtualpad/socket_path.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace vpad {
namespace {

// An unset variable and an empty one look the same, so both fall through to the next choice.
std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string octal(mode_t mode)
{
    // The mask drops the file type bits, so 040755 becomes "0755" and at most four digits are
    // written.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

bool othersOwn(uid_t owner, uid_t uid)
{
    return owner != uid && owner != 0;
}

std::string folderOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "/vpad.sock" gives "/", since cutting at the slash would leave an empty name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string privateSocketFolder(uid_t uid)
{
    std::string base = env("TMPDIR");
    // A relative TMPDIR would name a different folder for each working directory.
    if (base.empty() || base[0] != '/')
        base = "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/padx42-vpad-" + std::to_string(uid);
}

std::string defaultSocketPath()
{
    const std::string explicitPath = env("PADX42_VPAD_SOCKET");
    if (!explicitPath.empty())
        return explicitPath;
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (!runtime.empty())
        return runtime + "/padx42-vpad.sock";
    return privateSocketFolder(::getuid()) + "/vpad.sock";
}

std::string folderProblem(const struct stat &st, uid_t uid, bool privateFolder)
{
    if (privateFolder && S_ISLNK(st.st_mode))
        return "is a symbolic link, not a folder of this user's own";
    if (!S_ISDIR(st.st_mode))
        return "is not a folder";
    // The private folder must be this very user's, so even root's is refused; elsewhere root's
    // passes.
    if (privateFolder ? st.st_uid != uid : othersOwn(st.st_uid, uid))
        return "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(uid) + ")";
    if (privateFolder && (st.st_mode & 077) != 0)
        return "has mode " + octal(st.st_mode) + "; it must be this user's alone (0700)";
    // Mode 0777 is refused, 1777 passes because of the sticky bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "may be written by others (mode " + octal(st.st_mode) +
               "), who could put their own socket there";
    return "";
}

std::string socketProblem(const struct stat &st, uid_t uid)
{
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link, not a socket";
    if (!S_ISSOCK(st.st_mode))
        return "is not a socket";
    if (othersOwn(st.st_uid, uid))
        return "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" +
               std::to_string(uid) + ")";
    return "";
}

std::string peerProblem(uid_t peer, uid_t uid)
{
    if (othersOwn(peer, uid))
        return "is answered by a program of user " + std::to_string(peer) + ", not of this user (" +
               std::to_string(uid) + ")";
    return "";
}

std::string checkSocketPlace(const std::string &path, uid_t uid, bool make)
{
    const std::string folder = folderOf(path);
    const bool privateFolder = env("PADX42_VPAD_SOCKET").empty() &&
                               env("XDG_RUNTIME_DIR").empty() && folder == privateSocketFolder(uid);
    // A folder that already exists is no error here; the checks below judge it like a new one.
    if (privateFolder && make && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot make the folder " + folder + ": " + std::strerror(errno);
    struct stat st;
    // lstat sees a link standing in for the private folder, which folderProblem then refuses.
    // Other folders may be reached through a link, and the link's target is judged.
    if ((privateFolder ? ::lstat(folder.c_str(), &st) : ::stat(folder.c_str(), &st)) != 0) {
        if (errno == ENOENT && !make)
            return ""; // no server there: the connect says so
        return "the folder " + folder + " cannot be used: " + std::strerror(errno);
    }
    std::string problem = folderProblem(st, uid, privateFolder);
    if (!problem.empty())
        return "the folder " + folder + " " + problem;
    if (::lstat(path.c_str(), &st) != 0)
        return ""; // no socket there (yet)
    problem = socketProblem(st, uid);
    return problem.empty() ? "" : path + " " + problem;
}

std::string checkSocketPeer(int fd, uid_t uid)
{
    struct ucred cred;
    socklen_t size = sizeof cred;
    // The kernel supplies this uid, so it does not depend on anything the other end sends.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return std::string("the other end's user cannot be found: ") + std::strerror(errno);
    const std::string problem = peerProblem(cred.uid, uid);
    return problem.empty() ? "" : "the socket " + problem;
}

} // namespace vpad
