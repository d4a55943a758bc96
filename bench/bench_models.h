// Model texts of the benchmarks that compile through the driver.
#pragma once

#include <string>

namespace quorl::bench {

// smokers: a stress source per person, friendships on a ring plus chords from every even person
// two steps on, an uncertain influence per friendship, and smoking spread by influence.
inline std::string smokers(int n) {
  const auto person = [n](int i) { return "p" + std::to_string((i - 1) % n + 1); };
  std::string model;
  for (int i = 1; i <= n; ++i) {
    model += "stress(" + person(i) + ") <- source(\"/s/stress/" + person(i) + "\", Probability).\n";
  }
  for (int i = 1; i <= n; ++i) {
    model += "friend(" + person(i) + ", " + person(i + 1) + ").\n";
    if (i % 2 == 0) model += "friend(" + person(i) + ", " + person(i + 2) + ").\n";
  }
  model +=
      "influences(Y, X) <- P(0.2) if friend(X, Y).\n"
      "smokes(X) if stress(X).\n"
      "smokes(X) if friend(X, Y) and influences(Y, X) and smokes(Y).\n"
      "smokes(p1) -> target(\"/smokes\").\n";
  return model;
}

// fusion: rooms with a smoke probability and a temperature density each, the weather as
// categories, fires from smoke with heat or sun, and one alarm for any fire or fog.
inline std::string fusion(int k) {
  std::string model = "{sunny, foggy, rainy, windy} <- source(\"/s/weather\", Categorical).\n";
  for (int r = 1; r <= k; ++r) {
    const std::string room = "r" + std::to_string(r);
    model += "room(" + room + ").\n";
    model += "smoke(" + room + ") <- source(\"/s/smoke/" + room + "\", Probability).\n";
    model += "temp(" + room + ") <- source(\"/s/temp/" + room + "\", Density).\n";
  }
  model +=
      "fire(R) <- P(0.7) if room(R) and smoke(R) and temp(R) > 50.0.\n"
      "fire(R) <- P(0.2) if room(R) and smoke(R) and sunny.\n"
      "alarm if room(R) and fire(R).\n"
      "alarm <- P(0.05) if foggy.\n"
      "alarm -> target(\"/alarm\").\n";
  return model;
}

// sensor_fusion: the model of examples/sensor_fusion.py: two rooms with a smoke source and a
// temperature comparison each, a categorical weather source of three categories, fires from smoke
// with heat or sun, and one alarm for any fire or fog.
inline std::string sensor_fusion() {
  return "room(kitchen).\n"
         "room(hall).\n"
         "smoke(kitchen) <- source(\"/smoke/kitchen\", Probability).\n"
         "smoke(hall) <- source(\"/smoke/hall\", Probability).\n"
         "temp(kitchen) <- source(\"/temp/kitchen\", Density).\n"
         "temp(hall) <- source(\"/temp/hall\", Density).\n"
         "{sunny, cloudy, foggy} <- source(\"/weather\", Categorical).\n"
         "fire(R) <- P(0.7) if room(R) and smoke(R) and temp(R) > 50.0.\n"
         "fire(R) <- P(0.2) if room(R) and smoke(R) and sunny.\n"
         "alarm if room(R) and fire(R).\n"
         "alarm <- P(0.05) if foggy.\n"
         "alarm -> target(\"/alarm\").\n";
}

}  // namespace quorl::bench
