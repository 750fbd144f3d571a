// The time limits, retries and size bounds of the launcher, each with why it has that value.
// Everything that waits, tries again or holds outside bytes takes its limit from here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace updater {

// --- Waiting for the main application ---

// A running main application may take this long to handle the close request: a hung window
// cannot hold the launcher longer.
inline constexpr std::chrono::milliseconds kCloseRequestTimeout(5000);
// Then the pass waits this long for its process to end, as many games take a while to save and
// let go of their files, which cannot be replaced while it runs; it goes on without it after.
inline constexpr std::chrono::seconds kEndTimeout(10);

// --- The network ---

// A connection attempt, the name look-up included, that takes longer fails: a server that does
// not answer within it is taken as gone, as a player would give up on it.
inline constexpr std::chrono::milliseconds kConnectTimeout(15000);
// A transfer that receives no byte of its reply for this long fails; a slow one that keeps
// moving does not, unless it falls below the floor of kLeastBytesPerWindow. Long enough for a
// busy server to start a large file.
inline constexpr std::chrono::milliseconds kStallTimeout(30000);
// A transfer must also keep moving: once the first byte of the reply to a request has come, the
// transfer fails when it receives fewer than kLeastBytesPerWindow bytes in a kSlowWindow, window
// after window from that byte, so that a server sending a byte now and then, each within
// kStallTimeout, cannot hold it for ever. The window is twice kStallTimeout: after the longest
// pause that limit lets through, half of it is left to move the bytes. The wait for the first
// byte is kStallTimeout's alone, so that a busy server may take that long to start a large
// file. 32 KiB a minute is 546 bytes a second: a link of 20 KB/s shared by the eight transfers
// a launcher runs at most gives each 2.5 KB/s, 75 KB in the half window after the longest
// pause, more than twice the floor. A resumed transfer is a transfer of its own, with its own
// windows.
inline constexpr std::chrono::milliseconds kSlowWindow = 2 * kStallTimeout;
inline constexpr std::uint64_t kLeastBytesPerWindow = 32 * 1024;
// A reply that is not taken (a failure, a redirect) is read no further than its head, and its
// connection is closed at once, whatever length its body declares and however slowly it comes.
// Only a redirect on a kept connection has its body read, to keep the connection for the next
// request: at most this much of it, and only of the bytes that came with the head. The bodies
// of redirects from web servers are a few hundred bytes.
inline constexpr std::size_t kLongestDroppedBody = 4096;
// The most redirects one download follows (15 requests): the limit of the HTTP client the
// program has always used, so that a mirror chain that worked before still works.
inline constexpr int kMostRedirects = 14;
// The longest status line, header line or chunk-size line accepted, line end not counted: a
// server that never ends a line cannot fill the memory.
inline constexpr std::size_t kLongestLine = 16384;
// The most header lines of one reply, the interim replies before it included: a reply with more
// is refused rather than held in memory. With kLongestLine this holds a head to about 16 MB.
inline constexpr std::size_t kMostHeaderLines = 1000;
// A cut transfer of an entry with a digest is tried again this many times in the same pass, each
// after kResumePause, for the rest of its body: a connection that dropped is often back a moment
// later. Only when the retries fail too is the server gone.
inline constexpr int kResumeRetries = 2;
inline constexpr std::chrono::seconds kResumePause(1);
// On kept connections, a connection that has carried a reply takes up to this many requests at
// once, each sent before the replies ahead of it have come (HTTP/1.1 pipelining): a release of
// many small files then costs about one round trip for this many files a connection instead of
// one for each. Eight connections carry 64 files of 16 KiB, 1 MiB, in one round trip, about what a
// link of 100 Mbit/s moves in the 100 ms of a distant server's round trip. Measured natively
// through the WAN proxy at 100 ms and 100 Mbit/s, 1,000 files of 16 KiB at eight connections
// (link limit 1.54 s; 17.0 s one request at a time): depth 4 6.9 s, depth 8 2.3 to 3.9 s, depth
// 16 1.9 to 2.7 s. Sixteen gains little more and holds twice the files open at once.
inline constexpr std::size_t kPipelineDepth = 8;
// A request that was sent but had no byte of its reply when its connection closed is sent again
// on another, at most this many times: a server that closes after every reply cannot keep it
// going round for ever.
inline constexpr int kMostRequestsAgain = 3;
// A host this many of whose kept connections closed after their first reply, before a byte of
// the next, carries one reply a connection: from then on each request to it goes on a connection
// of its own, closed after its reply, instead of going out again and again on connections about
// to close (which spends the bound above on a server that works). More than one, since a
// connection may also close after one reply because its idle time ran out.
inline constexpr std::size_t kOneReplyConnectionsToLearn = 2;
// When a connection to the server cannot be opened while another to it carries replies, the
// requests go on the connections that work, and another one is tried only after this pause, one
// at a time, while requests wait for room: a server at its connection limit is not hammered.
inline constexpr std::chrono::seconds kReconnectPause(2);

// --- Files ---

// Another program may hold a file for a moment: a game that is still ending, a virus scanner, a
// backup. Opening and replacing a file are tried again while that is why they fail, for at most
// this long in all per file, after pauses that double from the first to the longest.
inline constexpr std::chrono::seconds kHeldFileLimit(5);
inline constexpr std::chrono::milliseconds kFirstHeldFilePause(50);
inline constexpr std::chrono::milliseconds kLongestHeldFilePause(1000);
// The longest path the launcher's file calls open, in UTF-16 code units and without the
// terminating NUL: the 8-bit paths reach the system through a conversion to its Unicode calls,
// which open no longer path (MAX_PATH, 260 with the NUL).
inline constexpr std::size_t kLongestPath = 259;
// The most bytes a manifest may have, on the server and in the data directory. A longer one is
// never taken: its transfer fails at the first byte beyond, and one found in the data directory
// is removed unread. A signed release of 20,000 entries, each with its "sha256:" digest and its
// size, takes about 3.5 MB with names of 40 characters and 9.5 MB with every name as long as a
// player with the longest user name can install (196 characters, kLongestPath): that many fit
// with room. The launcher holds at most this much of it in memory to check its signature.
inline constexpr std::uint64_t kManifestSizeLimit = 16 * 1024 * 1024;
// The most bytes a chunk index may have (contract/chunks/chunk_index.h: 36 bytes a chunk), held in
// memory while a changed file is built from its installed copy, with its read form (about 48 bytes
// a chunk) and, for the installed copy, a second one. 16 MiB hold the index of a file of about 29
// GiB cut at the average chunk length of 64 KiB, larger than any pack file a release ships; an
// entry whose index is larger is fetched whole. Since every chunk but the last is at least the
// rule's 16 KiB, such an index is of a file of at least 7.1 GiB.
inline constexpr std::uint64_t kChunkIndexSizeLimit = 16 * 1024 * 1024;
// The memory that the chunk indexes of all the files patched at once may take, their bytes and
// read forms, new and installed (FileFetch::IndexCost: at most 81 MiB for one file whose two
// indexes are at kChunkIndexSizeLimit, about 5.7 MiB for a file of 2 GiB). A patch waits until
// its share is free: fetching the file whole instead would move gigabytes to save memory that
// is free again as soon as the patch before it has its indexes read. One patch at the limit
// fits, so no index that kChunkIndexSizeLimit allows is refused for memory alone. Eight files
// with two indexes of 16 MiB each, on eight connections: a peak of 72 MiB resident measured
// natively (calvenor_pass, 2027-01-04), against 385 to 443 MiB before the budget.
inline constexpr std::uint64_t kChunkIndexMemoryBudget = 96 * 1024 * 1024;
// The most bytes a fine index (contract/chunks/fine_index.h: 36 bytes a fine chunk of about 2 KiB)
// may have, held in memory with its read form while the installed copy's changed chunks are
// matched: it refines about 115 MiB of changed chunks. A patch fetches one only where it fits in
// kChunkIndexMemoryBudget beside its chunk indexes, as it does beside two of 12 MiB each (files of
// about 20 GiB); a larger one, or one without room, is not fetched, and the file is patched by its
// chunk index alone.
inline constexpr std::uint64_t kFineIndexSizeLimit = 2 * 1024 * 1024;

// --- The launcher's own updates ---

// A newer launcher handed over to must show its window within this long, or it failed at its
// start and is never tried again: a start takes well under a second on Windows and a few seconds
// under the emulated 32-bit Wine of the tests.
inline constexpr std::chrono::seconds kHandOverLimit(30);
// A launcher is never longer than this: a release that names a longer one is not fetched, and a
// longer file in its place is not read.
inline constexpr std::uint64_t kLongestLauncher = 64 * 1024 * 1024;
// A launcher handed over to that ends this many starts in a row without completing a pass is
// given up. One end is no verdict: a kill from a task manager, a log-off or a virus scanner
// can end a good launcher once.
inline constexpr int kMostTrialEnds = 2;
// The record of staged launchers keeps this many given-up and this many refused digests, the
// latest: more than a publisher ships in years, and at about 100 bytes a line well within
// kLongestLauncherRecord.
inline constexpr std::size_t kMostRememberedLaunchers = 256;
// The record is never this long: a longer file is not read, as if there were none.
inline constexpr std::uint64_t kLongestLauncherRecord = 64 * 1024;

// The most signatures a signed manifest may carry. A key rollover needs two (the old key and the
// new one); a few more leave room for rollovers that overlap. Each is checked against each key,
// so the bound also bounds the work a forged manifest can cost.
inline constexpr std::size_t kMostSignatures = 8;

}  // namespace updater
