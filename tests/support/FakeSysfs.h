// A small stand-in for /sys: just the entries the serial layer reads about
// a terminal (dev/char/MAJOR:MINOR, its device, driver and USB strings, and
// the console's list).
#ifndef ULMAR_TESTS_FAKESYSFS_H
#define ULMAR_TESTS_FAKESYSFS_H

#include "support/RemoveTree.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace serialtest
{

// A throwaway directory laid out like the parts of /sys that the serial layer reads, for tests
// that point that layer at Root() instead of the real /sys. The destructor removes the whole tree,
// so copying is deleted: two copies would remove the same tree twice.
class FakeSysfs
{
public:
    FakeSysfs()
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
        // literal.
        char templ[] = "/tmp/ulsysXXXXXX";
        if (::mkdtemp(templ) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        root_ = templ;
    }
    ~FakeSysfs() { RemoveTree(root_); }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::string& Root() const { return root_; }

    void Dir(const std::string& rel)
    {
        // Creates each prefix of rel in turn. For "a/b/c" it makes root/a, then root/a/b, then
        // root/a/b/c once find returns npos and substr takes the whole string. EEXIST is accepted,
        // so repeated calls and shared parents are harmless.
        for (std::size_t at = 0; at != std::string::npos;)
        {
            at = rel.find('/', at + 1);
            const std::string path = root_ + "/" + rel.substr(0, at);
            if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
        }
    }
    void File(const std::string& rel, const std::string& contents)
    {
        // The parent is made first; for a name without a slash Parent gives ".", which mkdir
        // reports as EEXIST.
        Dir(Parent(rel));
        FILE* f = std::fopen((root_ + "/" + rel).c_str(), "w");
        if (f == nullptr)
            throw std::runtime_error("cannot write " + rel);
        std::fputs(contents.c_str(), f);
        std::fclose(f);
    }
    // A relative link, as sysfs makes them.
    void Link(const std::string& rel, const std::string& targetRel)
    {
        Dir(Parent(rel));
        // One "../" for each slash in rel climbs from the link's directory back to the root, so
        // the target is read relative to the root. For example "dev/char/188:0" gets "../../"
        // before targetRel, and the tree still resolves wherever the root lies.
        std::string up;
        for (char c : rel)
            if (c == '/')
                up += "../";
        if (::symlink((up + targetRel).c_str(), (root_ + "/" + rel).c_str()) != 0)
            throw std::runtime_error("symlink " + rel + ": " + std::strerror(errno));
    }

    // A terminal `name` with device number rdev whose device is
    // devices/<devicePath>, bound to driver (none when empty); with an empty
    // devicePath it is a class device without one, as a virtual terminal.
    void Tty(dev_t rdev, const std::string& name, const std::string& devicePath, const std::string& driver)
    {
        const std::string classDir = devicePath.empty() ? "devices/virtual/tty/" + name
                                                        : "devices/" + devicePath + "/tty/" + name;
        Dir(classDir);
        File(classDir + "/dev", Number(rdev) + "\n");
        // Both the dev/char number entry and the class/tty entry resolve to the same class
        // directory.
        Link("dev/char/" + Number(rdev), classDir);
        Link("class/tty/" + name, classDir);
        if (devicePath.empty())
            return;
        Link(classDir + "/device", "devices/" + devicePath);
        if (!driver.empty())
        {
            Dir("bus/drivers/" + driver);
            // The driver link goes on the device directory, not on the terminal's class directory.
            Link("devices/" + devicePath + "/driver", "bus/drivers/" + driver);
        }
    }
    // A USB device's strings; an empty text leaves that file out.
    void Usb(const std::string& devicePath, const std::string& vendor, const std::string& product,
             const std::string& manufacturer, const std::string& productName, const std::string& serial)
    {
        const std::string dir = "devices/" + devicePath;
        // idVendor and idProduct are always written, even when their texts are empty.
        File(dir + "/idVendor", vendor + "\n");
        File(dir + "/idProduct", product + "\n");
        if (!manufacturer.empty())
            File(dir + "/manufacturer", manufacturer + "\n");
        if (!productName.empty())
            File(dir + "/product", productName + "\n");
        if (!serial.empty())
            File(dir + "/serial", serial + "\n");
    }
    void Console(const std::string& active) { File("class/tty/console/active", active + "\n"); }

    static std::string Number(dev_t rdev)
    {
        // For a device number with major 188 and minor 0 this gives "188:0", the same form written
        // into the class directory's dev file.
        return std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    }

private:
    static std::string Parent(const std::string& rel)
    {
        const std::size_t slash = rel.rfind('/');
        // "a/b/c" gives "a/b"; a name with no slash gives ".", the root itself.
        return slash == std::string::npos ? std::string(".") : rel.substr(0, slash);
    }
    std::string root_;
};

// The device number of an existing node, for passing to Tty; throws when stat fails.
inline dev_t DeviceNumber(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st.st_rdev;
}

}  // namespace serialtest

#endif
