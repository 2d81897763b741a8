#include "DomainRig.h"

namespace blx::test {

TDomainRig::TDomainRig()
    : Parts(Model, Line, Settings, Link, Log, Clock, Timer,
            Dir.filePath(QStringLiteral("Config.ini"))),
      Cycle(Parts.Cycle), Alarms(Parts.Alarms), Decoder(Parts.Decoder), Config(Parts.Config),
      SetPoints(Parts.SetPoints), Partner(Parts.Link) {
    Model.SetMaxErr(3);
    Model.UpdateAlarmBands();
}

void TDomainRig::Use(std::initializer_list<int> beds) {
    for (int b : beds)
        Model.SetEnabled(b, true);
}

} // namespace blx::test
