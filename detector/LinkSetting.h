// A line speed and its stop bits: what a detector listens at.
#ifndef ULMAR_DETECTOR_LINKSETTING_H
#define ULMAR_DETECTOR_LINKSETTING_H

struct LinkSetting {
    int baudRate;
    int stopBits;
};

inline bool operator==(const LinkSetting& a, const LinkSetting& b)
{
    return a.baudRate == b.baudRate && a.stopBits == b.stopBits;
}
inline bool operator!=(const LinkSetting& a, const LinkSetting& b)
{
    return !(a == b);
}

#endif
