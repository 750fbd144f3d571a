// Fetching one file of the main application from the update server into the data directory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "updater/fetch/file_fetch.h"
#include "updater/http/client.h"
#include "updater/http/transfers.h"
#include "updater/limits.h"
#include "updater/progress.h"
#include "updater/user_interface.h"

namespace updater {

// The downloads of one update pass: each fetches "http://" + host + EntryRequestPath(name) into
// directory + name, up to `connections` at once (1 to 8) over connections kept open across the
// requests of the pass, or with 0 one at a time with a new connection for every request. The busy
// cursor shows while any runs. The transfers run on the caller's thread: WaitForOne() steps them
// in slices and keeps the window responsive between the slices, and a stop requested meanwhile
// throws UpdateStopped. Destroying the object abandons every download still running, keeping
// each earlier copy.
//
// Each file is fetched by a FileFetch of its own (file_fetch.h), a state machine stepped by
// WaitForOne(). Each file is opened first with no sharing (created when missing); a file held by
// another program is tried again for a few seconds, the other files running on meanwhile. Its body
// goes to a temporary file beside it, file + kPartialSuffix, that replaces the file only when the
// whole transfer succeeded, so a failure keeps the earlier copy. A failed transfer is reported with
// "Message_Connect_Fail"; a local file that cannot be opened or written (a full disk, say) throws
// platform::FileError and shows nothing. With a digest (`sha256`, 64 lowercase hexadecimal digits),
// a body whose SHA-256 differs is a failed transfer; with `size`, so is a body longer than that
// many bytes, from its first byte beyond them on.
//
// With `resume` and a digest, a body cut on its way (http::ServerGone after some of it was
// written) is not removed: it stays at file + kPartialSuffix, and the transfer is tried again up
// to kResumeRetries times, each after the resume pause of `limits` (kResumePause unless a test
// shortens it), asking only for the rest (http::Transfers::Start); a stop keeps it too. A body
// found there when the download begins, left by an earlier run, is continued the same way. The
// digest over the whole body decides: a mismatch, and every other failed transfer, removes it.
// Without `resume` no Range is ever asked for, and a failed transfer always removes what it
// wrote. With `progress`, the reply's length and the bytes written go to it as they come.
//
// With kept connections (`connections` above 0) and a server that has content paths (until
// UseContentPaths() says otherwise), a file with a digest is asked for at its content path
// (ContentRequestPath); a 404 there is asked again, once, at its fixed path (a server tree that
// lost them). With `patch` as well (the manifests name the new file's chunk index) and `resume`
// and `size`, an installed copy that is not empty is built into the new file (file_fetch.h): only
// its changed pieces are fetched, on as many transfers side by side as the files running beside it
// leave free, and every way that does not lead to a checked file falls back to the whole file as
// above. The chunk indexes of the files patched at once share `indexMemory` bytes
// (kChunkIndexMemoryBudget unless a test gives less): a patch waits for its share while the
// patches before it hold theirs, and a file whose indexes would need more than the whole is
// fetched whole. With the setting at 0 the requests are those of the entry's fixed path alone.
class Downloads {
  public:
    struct Outcome {
        std::string name;
        TransferOutcome outcome = TransferOutcome::Failed;
    };

    Downloads(std::string host, std::string directory, UserInterface& ui, int connections,
              http::TimeLimits limits = {}, std::uint64_t indexMemory = kChunkIndexMemoryBudget);
    ~Downloads();
    Downloads(const Downloads&) = delete;
    Downloads& operator=(const Downloads&) = delete;

    // Whether the server has content paths, as the manifest says (ServerHasContentPaths): without
    // them, files started from then on are asked for at their fixed paths alone and never patched.
    void UseContentPaths(bool serverHasThem) { contentPaths_ = serverHasThem && keptConnections_; }
    // How many transfers may run at once (a patched file may run several).
    std::size_t Capacity() const { return capacity_; }
    // How many transfers run: each file's, at least one a file.
    std::size_t Running() const;
    // True while a download of a file the system takes for the same one is running (names equal
    // but for letter case, platform::SameFileName): the same file is never fetched twice at once.
    bool Fetching(const std::string& name) const;

    // Starts fetching `name` (with `sha256`, `size`, `resume` and `progress` as above). Opens
    // the file first; one that another program holds is tried again by WaitForOne(), the others
    // running on. A file that cannot be opened throws FileNotOpened (a platform::FileError), here
    // or from WaitForOne() once the held-file limit has passed. A stop requested before throws
    // UpdateStopped.
    void Start(const std::string& name, const std::optional<std::string>& sha256 = std::nullopt,
               std::optional<std::uint64_t> size = std::nullopt, bool resume = false,
               std::optional<EntryProgress> progress = std::nullopt,
               const std::optional<PatchFacts>& patch = std::nullopt);
    // Starts fetching the file `name` from the server's path `requestPath` alone (a content
    // path, server_layout.h), with `sha256` and `size` as above, in every setting.
    void StartFrom(const std::string& requestPath, const std::string& name,
                   const std::string& sha256, std::uint64_t size);
    // Waits until a download has ended and finishes it: a failed transfer (a body that does not
    // match its digest or is longer than its size among them) is reported with
    // "Message_Connect_Fail" and keeps the earlier copy; a whole one takes the file's place; a
    // cut one that resumes is kept and, up to kResumeRetries times, continued after the resume
    // pause (the others run on meanwhile) before it counts as ended. A whole body whose file
    // another program holds waits beside it, the others running on, for the held-file limit. A
    // transfer that was running while the box of another stood open, and is then cut, is tried once
    // more after the resume pause (from the bytes kept, or from the start) before its failure
    // counts: a web server may drop a connection whose data is not taken for a while. A file that
    // cannot be written throws platform::FileError; a stop throws UpdateStopped.
    Outcome WaitForOne();
    // Abandons every running download at once; each file keeps its earlier copy, and a body that
    // resumes is kept to be continued by the next run.
    void AbandonAll();
    // Has `note` called with the name of each file started from now on, just before its whole
    // body takes its place; an exception from it leaves the file as it was and goes on to the
    // caller of WaitForOne().
    void BeforeReplacing(std::function<void(const std::string& name)> note) {
        beforeReplacing_ = std::move(note);
    }

  private:
    using Files = std::list<std::unique_ptr<FileFetch>>;

    // Opens the file and starts its fetch, as Start() says.
    void Begin(FetchRequest request);
    // Lets each file start the transfers it may: as many as the other files leave free.
    void FillFiles();
    // When the file at `at` is Done: its outcome, the file gone.
    std::optional<Outcome> Finished(Files::iterator at);

    std::string host_;
    std::string directory_;
    UserInterface& ui_;
    std::size_t capacity_;
    bool keptConnections_;
    // Files with a digest are asked for at their content paths, and may be patched.
    bool contentPaths_;
    // How long a cut transfer waits before it is tried again (http::TimeLimits::resumePauseMs).
    std::chrono::milliseconds resumePause_;
    std::optional<BusyCursor> busy_;
    IndexMemory indexMemory_;
    http::Transfers transfers_;
    Files files_;
    std::deque<http::Transfers::Ended> ended_;
    std::function<void(const std::string& name)> beforeReplacing_;
};

}  // namespace updater
