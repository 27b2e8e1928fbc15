// wapdeck.cgi with all its code linked in, whose main returns before the request cycle: beside
// the real program it shows what the request itself costs, beside the C floor what starting a
// C++ program of this size costs. The program's own main is compiled in as wapdeck_main.
int wapdeck_main();

int main(int argc, char** /*argv*/) {
  // Never true under the bench, but the compiler cannot know, so every part stays linked.
  return argc < 1000 ? 0 : wapdeck_main();
}
