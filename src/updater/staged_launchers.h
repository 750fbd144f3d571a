// The newer launchers of the data directory's folder kLauncherFolder: fetched from the update
// server when a signed release names one, and handed over to at every start. Each version has a
// file of its own, so the one running is never written over; a version that failed at its start
// is recorded and never fetched or started again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "updater/version_resource.h"

namespace updater {

// The name of the file of a launcher's version, relative to the data directory:
// kLauncherFolder + "\" + kLauncherProgramName + "-a.b.c.d.exe".
std::string StagedLauncherName(const ProgramVersion& version);

class StagedLaunchers {
  public:
    explicit StagedLaunchers(std::string dataDirectory);

    // The versions above `own` whose files stand in the folder and that were not refused,
    // highest first. Nothing when the folder cannot be read.
    std::vector<ProgramVersion> Above(const ProgramVersion& own) const;
    // True when `version` was refused: it is not fetched again.
    bool Refused(const ProgramVersion& version) const;

    // The file of `version`, as the data directory's paths are spelled.
    std::string Path(const ProgramVersion& version) const;
    // Removes the file of `version`; a failure is not reported (a copy still running, say).
    void Remove(const ProgramVersion& version) const;
    // Removes the file of `version` and records it as refused, so that it is never fetched or
    // started again. Throws platform::FileError when the record cannot be written.
    void Refuse(const ProgramVersion& version) const;

  private:
    std::string RecordPath() const;
    std::vector<ProgramVersion> RefusedVersions() const;

    std::string dataDirectory_;
};

}  // namespace updater
