// The administrative operations on the agent's routing data: a service id's servers as the agent
// wrote them into its weight route map "apiRouteMap.weight.bin" (a reader of its own: 200-byte
// lines, tokens split at blanks and line feeds only, the first four used), adding and deleting
// a server node, asking the agent to write out its route table, and handing it seven cycle times.
//
// Datagrams (32-bit words in host byte order, the header of transport.h): add node with weight
// 0x19 (64 bytes: `_modid` at 20, `_cmd` 24, address word 28, port 32, weight 36, zeros 40 and
// 44, an empty 16-byte text at 48); add node 0x0c (60 bytes: the same up to 32, zeros at 36 and
// 40, the text at 44); delete node 0x0d and route-table output 0x0e (52 bytes: up to 32, the text
// at 36; 0x0e names 0:0 at 127.0.0.1 port 0); cycle times 0x14 (48 bytes: key 1, 1 at 16, the
// seven values from 20). Short answer, 21 bytes: command, length, key, status at 12 and at 16 the
// word the node operations copy into `_flow`.
//
// Thread safety: safe for concurrent use; each thread's datagrams travel on its own socket, and
// no lock is taken. The map file is only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ruvoapi/client_state.h"
#include "ruvoapi/records.h"
#include "ruvoapi/transport.h"

namespace ruvoapi {

inline constexpr size_t kRouteTableLineBuffer = 200;
inline constexpr size_t kShortAnswerBytes = 21;

// Reads (`modid`, `cmd`)'s servers from the state's weight route map into `routes` (emptied
// first), in file order: true when at least one came and every line parsed. Every line needs a
// module id, and a line of this module id a command id; a line of this service id needs an
// address text and a port in 0..65535 (strict decimals). Otherwise false with the open or parse
// message in `err` (routes read before the failing line stay in `routes`).
bool getRouteTb(ClientState& state, int32_t modid, int32_t cmd, std::vector<ROUTEtag>& routes, std::string& err);

// 0 with `_route_table` filled, −9991 for an id below 1 (nothing sent), −9998 when the file has
// no route for the service id even after one basic lookup with 0.2 s.
int32_t ApiGetRouteTable(Transport& transport, QOSREQUESTROUTETABLEtag& req, std::string& err);
int32_t ApiGetRouteTable(QOSREQUESTROUTETABLEtag& req, std::string& err);

// The node datagrams: the agent's status with its offset-16 word in `_flow`, or −9998 when the
// exchange failed. Answers to other requests are passed over ("invalid rsp" in `err`).
int32_t ApiAddRouteNode(Transport& transport, QOSREQUESTtag& req, int32_t weight, float timeout, std::string& err);
int32_t ApiAddRouteNode(Transport& transport, QOSREQUESTtag& req, float timeout, std::string& err);
int32_t ApiRouteNodeDel(Transport& transport, QOSREQUESTtag& req, float timeout, std::string& err);
int32_t ApiAddRouteNode(QOSREQUESTtag& req, int32_t weight, float timeout, std::string& err);
int32_t ApiAddRouteNode(QOSREQUESTtag& req, float timeout, std::string& err);
int32_t ApiRouteNodeDel(QOSREQUESTtag& req, float timeout, std::string& err);

// The route-table output: the agent's status, or −9998 when the exchange failed or the first
// answer is another request's.
int32_t ApiOutRoutTable(Transport& transport, float timeout, std::string& err);
int32_t ApiOutRoutTable(float timeout, std::string& err);

// The cycle times with 0.2 s: 0 when a 0x14 answer with key 1 came, else −9998.
int32_t ApiRouteCofCycTm(Transport& transport, const Route_CycTm& tm);
int32_t ApiRouteCofCycTm(const Route_CycTm& tm);

}  // namespace ruvoapi
