// The message of each request error code.
#ifndef ULMAR_DETECTOR_ERRORTEXTS_H
#define ULMAR_DETECTOR_ERRORTEXTS_H

// UTF-8; codes without a text of their own give the "unknown error" text.
const char* ErrorText(unsigned short code);

#endif
