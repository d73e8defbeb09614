#pragma once

// A one-shot multicast DNS query for a service on the local network: a PTR question on every multicast
// interface, and the host and port that the answering responder gives for an instance of that service.

#include <cstdint>
#include <string>
#include <vector>

namespace network {

// "host:port" of the first responder that resolves the service (IPv6 hosts in brackets), or empty after a
// wait of `waitMs` without a usable answer.
std::string queryService(const std::string& service, bool verbose, int waitMs = 10000);

// The records of one reply that the query looks at.
struct MdnsRecord {
    int section = 0;  // 1 answer, 2 authority, 3 additional
    std::uint16_t type = 0;
    std::uint16_t rclass = 0;
    std::uint32_t ttl = 0;
    std::string name;    // dotted, ending with "."
    std::string target;  // PTR and SRV
    int port = -1;       // SRV
    std::string address; // A and AAAA, numeric; empty for data of the wrong size
};

// The question of a query for the service; empty when the name does not make a valid DNS name.
std::string buildMdnsQuery(const std::string& service, bool unicastResponse);
// The records of a reply, as far as it is well-formed: a record whose name breaks the label or pointer
// bounds, or that runs past the end, ends the parse.
std::vector<MdnsRecord> parseMdnsReply(const std::string& reply);
// Host and port of an instance of the service named by the reply's records: a PTR record for the service,
// the SRV record of its target, and an A or AAAA record of the SRV target. False when the reply does not
// name the service or leaves the instance unresolved.
bool resolveService(const std::vector<MdnsRecord>& records, const std::string& service, std::string& host, int& port);

}  // namespace network
