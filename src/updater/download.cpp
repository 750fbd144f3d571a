#include "updater/download.h"

#include "platform/files.h"
#include "updater/http/file_sink.h"

namespace updater {

bool DownloadFile(const std::string& host, const std::string& directory, const std::string& name,
                  UserInterface& ui, http::Options options) {
    const BusyCursor busy(ui);
    const std::string path = directory + name;
    const std::string partialPath = path + ".partial";
    platform::OutputFile target(path, platform::OutputFile::Mode::HoldPlace);
    platform::OutputFile partial(partialPath, platform::OutputFile::Mode::Truncate);
    try {
        http::FileSink sink(partial);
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
