#pragma once
// Word from the kernel that the network changed: an address or a route came
// or went (rtnetlink's address and route groups). No privilege is needed.
namespace hbt {

class NetworkChangeWatch {
public:
    NetworkChangeWatch() = default;
    ~NetworkChangeWatch();
    NetworkChangeWatch(const NetworkChangeWatch&) = delete;
    NetworkChangeWatch& operator=(const NetworkChangeWatch&) = delete;

    // False when the kernel refuses the socket.
    bool Open();
    // Readable when a change is waiting (for poll).
    int Descriptor() const { return fd_; }
    // Reads every waiting message; true when one of them was a change.
    bool Drain();

private:
    int fd_ = -1;
};

}  // namespace hbt
