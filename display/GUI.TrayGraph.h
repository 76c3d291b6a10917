#pragma once
// The tray icon's live graph: a small picture of the download and upload
// rates, as a histogram of the last seconds (GraphIconKind 3) or as two
// columns of thick (4) or thin (5) bar segments.
#include "engine/Core.RateHistory.h"
#include "engine/OSUtil.h"

#include <QColor>
#include <QImage>

#include <cstdint>

class QPainter;

namespace flowtally {

class TTrayGraph
{
public:
    TTrayGraph();

    void SetSize(int Width, int Height);
    int Width() const { return m_image.width(); }
    int Height() const { return m_image.height(); }
    // The picture as last drawn.
    const QImage &Image() const { return m_image; }

    // Copies both histories and redraws in the style of GraphIconKind; other
    // styles draw nothing (the picture stays as it was).
    void Update(const TRateHistory &In, const TRateHistory &Out);

    TRateHistory InHistory;
    TRateHistory OutHistory;

    // Scale of a direction in bytes per second for its recent peak.
    static uint64_t ScaleFor(uint64_t Peak);
    uint64_t ScaleIn() const;
    uint64_t ScaleOut() const;
    // Heights of two values within Height, by the two scales.
    void ScaleHeights(int Height, uint64_t InValue, uint64_t OutValue, int &InHeight, int &OutHeight) const;

private:
    void DrawFrame(QPainter &P);
    void DrawHistogram();
    void DrawBars(int Step);

    QImage m_image;
};

} // namespace flowtally
