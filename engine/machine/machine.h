// The machine configuration of one printer, read from the printer's machine.json for every slicing
// request. The record keeps the printer's whole configuration; the agent uses only the image size,
// pixel size, mirroring, distortion and preview fields, the rest is carried unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.h"
#include "setting/record.h"

namespace qv::machine {

// Numbers start at zero and strings empty, and Decode leaves a field alone when its key is absent.
// A fresh record therefore shows 0 both for a missing key and for one set to 0, while decoding
// into a used record keeps the older values of absent keys. Start from a new Configuration when
// reading another printer.
struct Configuration {
  // Identity, web and wiring.
  std::string Name;
  std::string Lang;
  std::string Email;
  int64_t Port = 0;
  uint8_t PrinterType = 0;
  // An initializer covers only the name it follows, so each name in this list needs its own "= 0";
  // a name added without one would hold an indeterminate value in a default-initialized record. As
  // uint8_t they hold 0 … 255.
  uint8_t ZAxisPin = 0, DirectionPin = 0, LimitPin = 0, LimitPinB = 0, LimitPinMode = 0, LimitPinReset = 0,
          WaitPin = 0, EnablePin = 0, EnablePinState = 0, EnablePinMode = 0, FaultPin = 0, FaultPinState = 0,
          ShutterPin = 0, ShutterType = 0, ShutterMode = 0;
  // Unsigned 64-bit, so these cannot hold a negative number, unlike the signed speeds under
  // Motion.
  uint64_t ShutterOpen = 0, ShutterClose = 0;
  std::string ShutterOpenGcode, ShutterCloseGcode;
  uint64_t ShutterSignalLength = 0;

  // Motion.
  int64_t MaxSpeed = 0, MinSpeed = 0, StartupSpeed = 0;
  // A double, so it can hold a fraction of a millimetre such as 0.05; ZAxisHeight below counts
  // whole pulses and is an integer.
  double StopPositionMm = 0;
  double ResinDistanceMm = 0;
  int32_t ZAxisHeight = 0;  // motor pulses
  double MotorDegree = 0;
  double MicroStep = 0;
  double LeadscrewPitch = 0;

  // Display, controller board and commands.
  uint8_t LCDType = 0, LCDAdress = 0;
  std::string LCDPath;
  uint8_t ShieldType = 0, ShieldEncoding = 0, ShieldI2CAddress = 0;
  std::string ShieldUSBAddress;
  int64_t ShieldSpeed = 0;
  std::string ShieldBootup, ShieldStart, ShieldResume, ShieldPause, ShieldUnpause, ShieldFinish;
  uint8_t ShieldAxisMode = 0;
  uint8_t ShieldPositioning = 0;
  std::string ManualMoveGcode, SyscallStart, SyscallFinish;
  // Signed bytes, so this and CameraStore hold −128 … 127, while the uint8_t fields around them
  // hold 0 … 255.
  int8_t CameraFrequency = 0;
  int8_t CameraStore = 0;
  std::string CameraCommand;
  uint8_t ShutdownPin = 0;

  // Projector and image.
  int64_t ProjectorWidth = 0, ProjectorHeight = 0;  // layer image size in pixels
  uint8_t ProjectorType = 0, ProjectorPowerCycle = 0;
  int64_t ProjectorSpeed = 0;
  std::string ProjectorAddress;
  std::string ProjectorOn, ProjectorOff, ProjectorLampQuery;
  // The record's only 32-bit float: a decimal is kept to about 7 significant digits, against about
  // 15 for the double fields.
  float ProjectorLampEffect = 0;
  std::string ProjectorOnSyscall, ProjectorOffSyscall;
  double ProjectorWarmup = 0;
  uint8_t ImageMirror = 0;
  std::string LightOutputFormula;
  double BarrelFactor = 0;  // above 0 turns distortion correction on
  int64_t BarrelX = 0, BarrelY = 0;
  std::string FBPath;
  // With XYRes 50 and YRes 0 a pixel is 50 by 50 microns; with YRes 40 it is 50 wide and 40 high.
  // Code that needs the pixel height must apply this fallback before using YRes, since a plain
  // read can give 0.
  double XYRes = 0;  // default pixel width in microns
  double YRes = 0;   // default pixel height in microns; 0 means XYRes

  // Access, appearance and services.
  std::string Username, Password, ViewUsername, ViewPassword;
  uint8_t Mute = 0;
  uint32_t DisplayID = 0;
  int64_t DefaultProfile = 0;
  std::string SpeedFormula;
  std::string RemoteSlicer;
  uint8_t Theme = 0;
  // Free-form pairs, with one value per key. std::map iterates in key order, so the order in which
  // the pairs were inserted is not preserved.
  std::map<std::string, std::string> CustomValues;
  uint8_t SetupMode = 0, AutoSlice = 0;
  // The sense is inverted: test for 0 to see whether previews are wanted. Because the default is
  // also 0, a machine.json without this key has previews generated.
  uint8_t PreviewGenerate = 0;  // 0 means 3D previews are generated
  int64_t PreviewWidth = 0, PreviewHeight = 0;
  std::string USBDisplayAddress;
  // Fields lists WifiPass, like Password and ViewPassword, so these values belong to the record
  // that Encode turns into text. Keep that text out of logs.
  std::string WifiType, WifiPass, WifiSSID;

  // Ties each JSON key to a pointer to the member that holds its value. Being static and
  // constexpr, the table needs no record and can be used at compile time; a record is supplied
  // only when a pointer is applied to it. For example, the key "port" with the value 8080 matches
  // the entry "Port" and sets Port to 8080.
  static constexpr auto Fields() {
    using C = Configuration;
    using setting::Field;
    // A tuple rather than an array, because the entries point to members of different types. A new
    // member needs an entry here as well, or it has no key. The quoted names are the file format:
    // a member can be renamed freely, but changing its text, even the spelling "LCDAdress", would
    // make the key in existing files unknown. Moving an entry changes the key order that Encode
    // writes.
    return std::tuple{
        Field("Name", &C::Name),
        Field("Lang", &C::Lang),
        Field("Email", &C::Email),
        Field("Port", &C::Port),
        Field("PrinterType", &C::PrinterType),
        Field("ZAxisPin", &C::ZAxisPin),
        Field("DirectionPin", &C::DirectionPin),
        Field("LimitPin", &C::LimitPin),
        Field("LimitPinB", &C::LimitPinB),
        Field("LimitPinMode", &C::LimitPinMode),
        Field("LimitPinReset", &C::LimitPinReset),
        Field("WaitPin", &C::WaitPin),
        Field("EnablePin", &C::EnablePin),
        Field("EnablePinState", &C::EnablePinState),
        Field("EnablePinMode", &C::EnablePinMode),
        Field("FaultPin", &C::FaultPin),
        Field("FaultPinState", &C::FaultPinState),
        Field("ShutterPin", &C::ShutterPin),
        Field("ShutterType", &C::ShutterType),
        Field("ShutterMode", &C::ShutterMode),
        Field("ShutterOpen", &C::ShutterOpen),
        Field("ShutterClose", &C::ShutterClose),
        Field("ShutterOpenGcode", &C::ShutterOpenGcode),
        Field("ShutterCloseGcode", &C::ShutterCloseGcode),
        Field("ShutterSignalLength", &C::ShutterSignalLength),
        Field("MaxSpeed", &C::MaxSpeed),
        Field("MinSpeed", &C::MinSpeed),
        Field("StartupSpeed", &C::StartupSpeed),
        Field("StopPositionMm", &C::StopPositionMm),
        Field("ResinDistanceMm", &C::ResinDistanceMm),
        Field("ZAxisHeight", &C::ZAxisHeight),
        Field("MotorDegree", &C::MotorDegree),
        Field("MicroStep", &C::MicroStep),
        Field("LeadscrewPitch", &C::LeadscrewPitch),
        Field("LCDType", &C::LCDType),
        Field("LCDAdress", &C::LCDAdress),
        Field("LCDPath", &C::LCDPath),
        Field("ShieldType", &C::ShieldType),
        Field("ShieldEncoding", &C::ShieldEncoding),
        Field("ShieldI2CAddress", &C::ShieldI2CAddress),
        Field("ShieldUSBAddress", &C::ShieldUSBAddress),
        Field("ShieldSpeed", &C::ShieldSpeed),
        Field("ShieldBootup", &C::ShieldBootup),
        Field("ShieldStart", &C::ShieldStart),
        Field("ShieldResume", &C::ShieldResume),
        Field("ShieldPause", &C::ShieldPause),
        Field("ShieldUnpause", &C::ShieldUnpause),
        Field("ShieldFinish", &C::ShieldFinish),
        Field("ShieldAxisMode", &C::ShieldAxisMode),
        Field("ShieldPositioning", &C::ShieldPositioning),
        Field("ManualMoveGcode", &C::ManualMoveGcode),
        Field("SyscallStart", &C::SyscallStart),
        Field("SyscallFinish", &C::SyscallFinish),
        Field("CameraFrequency", &C::CameraFrequency),
        Field("CameraStore", &C::CameraStore),
        Field("CameraCommand", &C::CameraCommand),
        Field("ShutdownPin", &C::ShutdownPin),
        Field("ProjectorWidth", &C::ProjectorWidth),
        Field("ProjectorHeight", &C::ProjectorHeight),
        Field("ProjectorType", &C::ProjectorType),
        Field("ProjectorPowerCycle", &C::ProjectorPowerCycle),
        Field("ProjectorSpeed", &C::ProjectorSpeed),
        Field("ProjectorAddress", &C::ProjectorAddress),
        Field("ProjectorOn", &C::ProjectorOn),
        Field("ProjectorOff", &C::ProjectorOff),
        Field("ProjectorLampQuery", &C::ProjectorLampQuery),
        Field("ProjectorLampEffect", &C::ProjectorLampEffect),
        Field("ProjectorOnSyscall", &C::ProjectorOnSyscall),
        Field("ProjectorOffSyscall", &C::ProjectorOffSyscall),
        Field("ProjectorWarmup", &C::ProjectorWarmup),
        Field("ImageMirror", &C::ImageMirror),
        Field("LightOutputFormula", &C::LightOutputFormula),
        Field("BarrelFactor", &C::BarrelFactor),
        Field("BarrelX", &C::BarrelX),
        Field("BarrelY", &C::BarrelY),
        Field("FBPath", &C::FBPath),
        Field("XYRes", &C::XYRes),
        Field("YRes", &C::YRes),
        Field("Username", &C::Username),
        Field("Password", &C::Password),
        Field("ViewUsername", &C::ViewUsername),
        Field("ViewPassword", &C::ViewPassword),
        Field("Mute", &C::Mute),
        Field("DisplayID", &C::DisplayID),
        Field("DefaultProfile", &C::DefaultProfile),
        Field("SpeedFormula", &C::SpeedFormula),
        Field("RemoteSlicer", &C::RemoteSlicer),
        Field("Theme", &C::Theme),
        Field("CustomValues", &C::CustomValues),
        Field("SetupMode", &C::SetupMode),
        Field("AutoSlice", &C::AutoSlice),
        Field("PreviewGenerate", &C::PreviewGenerate),
        Field("PreviewWidth", &C::PreviewWidth),
        Field("PreviewHeight", &C::PreviewHeight),
        Field("USBDisplayAddress", &C::USBDisplayAddress),
        Field("WifiType", &C::WifiType),
        Field("WifiPass", &C::WifiPass),
        Field("WifiSSID", &C::WifiSSID),
    };
  }
};

// Reads a printer's machine.json text into the record: keys in any case, unknown keys ignored,
// missing keys leave their field as it was. A value of the wrong type leaves its field unchanged
// and is returned as the error, the other fields are still filled.
Error Decode(std::string_view json, Configuration& out);

// The record as tab-indented JSON, keys in field order.
Result<std::string> Encode(const Configuration& c);

}  // namespace qv::machine
