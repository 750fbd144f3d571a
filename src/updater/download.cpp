#include "updater/download.h"

#include "platform/files.h"
#include "updater/http/file_sink.h"

namespace updater {
namespace {

// The body of a download, written beside its file under the name file + ".partial". It takes
// the file's place only through ReplaceInto(); on every other way out, a failed transfer or a
// local file that cannot be written, it is removed and the earlier copy stays.
class PartialFile {
  public:
    explicit PartialFile(std::string path)
        : path_(std::move(path)), file_(path_, platform::OutputFile::Mode::Truncate) {}
    ~PartialFile() { Discard(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    platform::OutputFile& File() { return file_; }

    // Writes the body through to the disk and moves it over `target`. Throws FileError.
    void ReplaceInto(const std::string& target) {
        file_.Commit();
        if (!platform::ReplaceFileAtomically(path_, target)) {
            throw platform::LastFileError("Cannot create file", target);
        }
        placed_ = true;
    }

    void Discard() {
        file_.Close();
        if (!placed_) platform::DeleteFileQuietly(path_);
        placed_ = true;
    }

  private:
    std::string path_;
    platform::OutputFile file_;
    bool placed_ = false;
};

}  // namespace

bool DownloadFile(const std::string& host, const std::string& directory, const std::string& name,
                  UserInterface& ui, http::Options options) {
    // A Close that came while nothing waited (a message box was open, say) is taken now.
    ui.KeepResponsive();
    StopIfRequested(ui);
    const BusyCursor busy(ui);
    const std::string path = directory + name;
    platform::OutputFile target(path, platform::OutputFile::Mode::HoldPlace);
    PartialFile partial(path + ".partial");
    try {
        http::FileSink sink(partial.File());
        // A stop abandons the transfer from here, within one wait of the connection.
        options.idle = [&ui] {
            ui.KeepResponsive();
            StopIfRequested(ui);
        };
        http::Get("http://" + host + "/listen/Calvenor/" + name, sink, options);
    } catch (const http::TransferError&) {
        // A body that cannot be written is not a transfer failure: its FileError goes on to the
        // caller, which tells the player the file could not be written. A stop goes on too.
        partial.Discard();
        ui.ShowError(kConnectFailMessage);
        return false;
    }
    target.Close();
    partial.ReplaceInto(path);
    return true;
}

}  // namespace updater
