#include "updater/download.h"

#include "platform/files.h"

namespace updater {
namespace {

// Writes the reply body into the temporary file; a followed redirect empties it again.
class FileSink final : public http::BodySink {
  public:
    explicit FileSink(platform::OutputFile& file) : file_(file) {}
    void Write(const char* data, std::size_t size) override { file_.Write(data, size); }
    void Reset() override { file_.Truncate(); }

  private:
    platform::OutputFile& file_;
};

}  // namespace

bool DownloadFile(const std::string& host, const std::string& directory, const std::string& name,
                  UserInterface& ui, http::Options options) {
    const BusyCursor busy(ui);
    const std::string path = directory + name;
    const std::string partialPath = path + ".partial";
    platform::OutputFile target(path, platform::OutputFile::Mode::HoldPlace);
    platform::OutputFile partial(partialPath, platform::OutputFile::Mode::Truncate);
    try {
        FileSink sink(partial);
        options.idle = [&ui] { ui.KeepResponsive(); };
        http::Get("http://" + host + "/listen/Calvenor/" + name, sink, options);
        partial.Commit();
    } catch (const std::exception&) {
        ui.ShowError(kConnectFailMessage);
        partial.Close();
        platform::DeleteFileQuietly(partialPath);
        return false;
    }
    target.Close();
    if (!platform::ReplaceFileAtomically(partialPath, path)) {
        const platform::FileError failure = platform::LastFileError("Cannot create file", path);
        platform::DeleteFileQuietly(partialPath);
        throw failure;
    }
    return true;
}

}  // namespace updater
