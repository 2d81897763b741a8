#include "DomainRig.h"

namespace blx::test {

TDomainRig::TDomainRig()
    : Cycle(Model, Line, Log, Clock), Alarms(Model, Cycle, Line, Link, Log, Clock, Timer),
      Decoder(Model, Alarms, Log, Clock),
      Config(Dir.filePath(QStringLiteral("Config.ini")), Model, Settings, Alarms),
      SetPoints(Model, Line, Alarms, Config, Log), Partner(Model, SetPoints, Link, Log, Clock) {
    RouteCompletions(Line, nullptr, Decoder, Cycle);
    Model.SetMaxErr(3);
    Model.UpdateAlarmBands();
}

void TDomainRig::Use(std::initializer_list<int> beds) {
    for (int b : beds)
        Model.SetEnabled(b, true);
}

} // namespace blx::test
