// Real peers of the network lines on the loopback interface, started and
// stopped by a test: Debian's ser2net (raw, or telnet with RFC 2217) and the
// tests' own Modbus TCP gateway, each in front of a serial device (the
// emulator's pseudo-terminal), each on a free port.
#ifndef ULMAR_TESTS_NET_NETPEERS_H
#define ULMAR_TESTS_NET_NETPEERS_H

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace nettest
{

// A port on 127.0.0.1 that nobody listens on now.
inline int FreeLoopbackPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free loopback port");
    ::close(s);
    return ntohs(a.sin_port);
}

// True once something listens on 127.0.0.1:port (read from the kernel's
// table, so that no connection is made to find out).
inline bool Listening(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line))
        if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    return false;
}

inline bool WaitListening(int port, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (Listening(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A child program; stopped (SIGTERM, then waited for) when this goes.
class Child
{
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv) { Start(argv); }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void Start(const std::vector<std::string>& argv)
    {
        Stop();
        // Made before the fork: the child of a threaded test may not allocate.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int null = ::open("/dev/null", 1);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    void Stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// ser2net in front of device, from a config of its own.
class Ser2net
{
public:
    Ser2net(const std::string& device, bool rfc2217, int baud = 19200, int stopBits = 2)
        : device_(device), rfc2217_(rfc2217), baud_(baud), stopBits_(stopBits),
          port_(FreeLoopbackPort())
    {
        char dir[] = "/tmp/uls2nXXXXXX";
        if (::mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        Start();
    }
    ~Ser2net()
    {
        child_.Stop();
        ::unlink((dir_ + "/ser2net.yaml").c_str());
        ::unlink((dir_ + "/ser2net.pid").c_str());
        ::rmdir(dir_.c_str());
    }

    void Start()
    {
        std::ofstream config(dir_ + "/ser2net.yaml");
        config << "connection: &line\n"
               << "  accepter: " << (rfc2217_ ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
               << port_ << "\n"
               << "  connector: serialdev," << device_ << "," << baud_ << "n8" << stopBits_
               << ",local\n"
               << "  options:\n    max-connections: 1\n    kickolduser: false\n";
        config.close();
        child_.Start({"ser2net", "-n", "-u", "-P", dir_ + "/ser2net.pid", "-c",
                      dir_ + "/ser2net.yaml"});
        if (!WaitListening(port_, 5000))
            throw std::runtime_error("ser2net does not listen");
    }
    void Stop() { child_.Stop(); }

    int Port() const { return port_; }
    std::string Url() const
    {
        return std::string(rfc2217_ ? "rfc2217://" : "rtu+tcp://") + "127.0.0.1:" +
               std::to_string(port_);
    }

private:
    std::string device_;
    bool rfc2217_;
    int baud_, stopBits_;
    int port_;
    std::string dir_;
    Child child_;
};

// The tests' Modbus TCP gateway (ModbusTcpGateway.cpp) in front of device.
class Gateway
{
public:
    Gateway(const std::string& program, const std::string& device, int baud = 19200,
            int stopBits = 2, int waitMs = 100)
        : program_(program), device_(device), baud_(baud), stopBits_(stopBits), waitMs_(waitMs),
          port_(FreeLoopbackPort())
    {
        Start();
    }
    void Start()
    {
        child_.Start({program_, std::to_string(port_), device_, std::to_string(baud_),
                      std::to_string(stopBits_), std::to_string(waitMs_)});
        if (!WaitListening(port_, 5000))
            throw std::runtime_error("the gateway does not listen");
    }
    void Stop() { child_.Stop(); }
    int Port() const { return port_; }
    std::string Url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

private:
    std::string program_, device_;
    int baud_, stopBits_, waitMs_;
    int port_;
    Child child_;
};

}  // namespace nettest

#endif
