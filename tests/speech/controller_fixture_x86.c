/* A 32-bit x86 build of the controller library's two functions, for the
   64-bit Windows program: a library of another architecture at the library's
   path must fail to load and leave the program on the console path. */
__declspec(dllexport) int __stdcall nvdaController_speakText(const unsigned short* text) {
  (void)text;
  return 0;
}

__declspec(dllexport) int __stdcall nvdaController_cancelSpeech(void) { return 0; }
