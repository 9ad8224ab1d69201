#pragma once
// The wildcard language of address rules, bans, exclusions and file-type masks: "*" stands for any
// run of characters, "?" for exactly one, every other character for itself (letters without
// regard to case). A mask matches when it matches some part of the text: it is searched, not
// anchored, so 10.0.0.1 matches 10.0.0.15 and *.exe matches setup.exe.txt.
//
// The matcher never builds an expression: masks come from the database and from clients, and a
// character such as "(" or "\\" must not change what a mask means. Matching is linear in the
// text for each literal run of the mask, so no mask can make it run away.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace halyard {

// True when the mask matches somewhere in the text. An empty mask matches nothing, and a mask
// never matches an empty text (there is nothing for it to stand for).
bool MatchMask(std::wstring_view mask, std::wstring_view text);

// Strict dotted-quad IPv4 text ("a.b.c.d", each part 0-255 in decimal) to the address in host
// byte order.
bool ParseDottedIPv4(std::wstring_view text, uint32_t& address);

// A network rule: a dotted IPv4 address, "/" and a prefix length of one or two decimal digits,
// 0 to 32 ("10.0.0.0/8"). False for every other text (which is then only a wildcard mask).
bool ParseNetworkRule(std::wstring_view mask, uint32_t& network, int& prefixLength);

// Whether the first prefixLength bits of the two addresses (host byte order) are equal; a prefix
// of 0 contains every address.
bool NetworkContains(uint32_t network, int prefixLength, uint32_t address);

// Whether a network rule written as text contains the dotted address; false when either does not
// parse.
bool NetworkRuleContains(std::wstring_view rule, std::wstring_view dottedAddress);

// The mask test of one address entry: the dotted address, or else the host name (when known).
bool MatchAddressMask(std::wstring_view mask, std::wstring_view dottedAddress, std::wstring_view hostName);

// The account's address rules (mask -> 1 refuses, 0 admits), visited in the map's order: a
// network rule that contains the address decides first; then a refusing mask that matches the
// address or host name refuses; then an admitting one admits; otherwise `blockUnlisted` decides.
// True when the address is refused.
bool EvaluateAddressRules(const std::map<std::wstring, int32_t>& rules, bool blockUnlisted,
                          std::wstring_view dottedAddress, std::wstring_view hostName);

}  // namespace halyard
