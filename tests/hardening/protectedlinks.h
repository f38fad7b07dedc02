#pragma once

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace tabbito::testing {

// The kernel's protection of links in shared sticky folders, set for the lifetime of this
// object and put back as it was afterwards, however the test ends. It belongs to the whole
// machine: the tests that set it hold a resource lock in CTest, so no two run at once.
class ProtectedSymlinks
{
public:
    explicit ProtectedSymlinks(bool on)
    {
        std::ifstream(path) >> m_old;
        if (m_old.empty()) {
            m_failure = std::string("cannot read ") + path + ": " + std::strerror(errno);
            return;
        }
        m_set = write(on ? "1" : "0");
    }
    ProtectedSymlinks(const ProtectedSymlinks &) = delete;
    ProtectedSymlinks &operator=(const ProtectedSymlinks &) = delete;
    ~ProtectedSymlinks()
    {
        if (m_set)
            write(m_old);
    }

    bool set() const { return m_set; }
    const std::string &failure() const { return m_failure; }

private:
    bool write(const std::string &value)
    {
        std::ofstream out(path);
        if (!(out << value << '\n' && out.flush())) {
            m_failure = std::string("cannot write ") + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    static constexpr const char *path = "/proc/sys/fs/protected_symlinks";
    std::string m_old;
    std::string m_failure;
    bool m_set = false;
};

} // namespace tabbito::testing
