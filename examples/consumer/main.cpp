// Fans a word out to three evaluators of its own and prints what came back.

#include <fanout/gather/divide_and_conquer.hpp>
#include <fanout/value/dump.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

int main() {
  const fanout::Evaluator upper = [](const fanout::Value& data) {
    std::string text(*data.text());
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return fanout::Outcome{fanout::Value::Text(text), fanout::Failure()};
  };
  const fanout::Evaluator reversed = [](const fanout::Value& data) {
    const std::string_view text = *data.text();
    return fanout::Outcome{fanout::Value::Text(std::string(text.rbegin(), text.rend())), fanout::Failure()};
  };
  const fanout::Evaluator refuses = [](const fanout::Value&) {
    return fanout::Outcome{fanout::Value(), fanout::Failure("not today")};
  };

  auto [out, errs] = fanout::DivideAndConquer(fanout::Value::Text("hello"), {upper, reversed, refuses});

  // Outcomes arrive in the order they were taken; sort them for a stable print.
  std::vector<std::string> texts;
  for (const fanout::Value& result : out) texts.emplace_back(*result.text());
  std::sort(texts.begin(), texts.end());
  fanout::List sorted = fanout::List::WithRoom(out.room());
  for (const std::string& text : texts) sorted.Append(fanout::Value::Text(text));
  fanout::Dump(stdout, fanout::Value::FromList(std::move(sorted)));
  for (const fanout::Failure& failure : errs) std::printf("failure: %s\n", failure.message().c_str());
  return 0;
}
