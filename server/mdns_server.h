#pragma once

// The mDNS/DNS-SD responder of one control interface: a thread with one UDP socket on port 5353 that answers
// service enumeration, the service type's PTR, the instance's SRV and the host's A/AAAA questions, and that
// announces the service at start and says goodbye at stop when the interface has a specific address.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server/mdns_codec.h"

namespace network {

struct MdnsService {
    std::string service_type;
    std::string host_name;
    std::string instance_name;
    std::string qualified_host_name;
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    int port = 0;
    bool verbose = false;
    MdnsRecord ptr, srv, a, aaaa;
};

// Fills the service and its four records from a type, a host name and the raw bound address. The records
// point into the service's texts: the service must not be copied afterwards.
void mdnsBuildService(MdnsService& service, const std::string& serviceType, const std::string& hostName,
                      const std::vector<unsigned char>& boundAddress);
bool mdnsServiceHasAddress(const MdnsService& service);

class MdnsServer {
public:
    MdnsServer();
    ~MdnsServer();
    MdnsServer(const MdnsServer&) = delete;
    MdnsServer& operator=(const MdnsServer&) = delete;

    bool init();
    void setServiceType(const std::string& type) { service_type_ = type; }
    void setAddress(const std::vector<unsigned char>& address) { bound_address_ = address; }
    void setHostName(const std::string& name) { host_name_ = name; }
    void setVerbose(bool verbose) { verbose_ = verbose; }
    void start();
    void stop();

    // Answers one question of a received message (`arrival` is the address of the interface it came in on,
    // family 0 when unknown); always 0, so that the scan goes on.
    static int answerQuestion(int socket, const sockaddr* sender, socklen_t senderLength, const sockaddr* arrival,
                              socklen_t arrivalLength, const MdnsQuestion& question, const unsigned char* data,
                              std::size_t size, MdnsService& service, unsigned char* sendBuffer,
                              std::size_t sendCapacity);

private:
    void run();
    int openSocket(int family);

    bool initialised_ = false;
    bool verbose_ = false;
    std::atomic<bool> running_{false};
    std::string host_name_;
    std::string service_type_;
    std::vector<unsigned char> bound_address_;
    std::thread thread_;
};

// Receives one datagram and the address of the interface it arrived on; the byte count or -1.
long mdnsReceive(int socket, unsigned char* buffer, std::size_t capacity, sockaddr* sender, socklen_t* senderLength,
                 sockaddr* arrival, socklen_t* arrivalLength);

}  // namespace network
