// The ink: the service's drawing rules in the page, as lines, on a canvas and as SVG.

// The canvas and the mapping from the pad's raw values to it, as the service draws; the hello of
// a protocol-2 service carries its own, which take their place.
export const DEFAULT_CANVAS = Object.freeze({ width: 800, height: 420 });
// A line is drawn only when both of its ends lie in the drawable range of canvas pixels.
export const DEFAULT_MAPPING = Object.freeze({ rawMaxX: 10206, scaleX: 800, rawMaxY: 7422,
    scaleY: 480, pressureScale: 0.0009765625, widthFactor: 6,
    drawable: Object.freeze({ minX: 1, minY: 1, maxX: 799, maxY: 409 }) });

// The pad's raw values on the canvas, as the service maps them: single precision, truncated.
const f32 = Math.fround;
function mapper(mapping = DEFAULT_MAPPING) {
    const m = { ...DEFAULT_MAPPING, ...mapping };
    const area = { ...DEFAULT_MAPPING.drawable, ...m.drawable };
    return {
        x: (raw) => Math.trunc(f32(f32(raw / m.rawMaxX) * m.scaleX)),
        y: (raw) => Math.trunc(f32(f32(raw / m.rawMaxY) * m.scaleY)),
        width: (pressure) => Math.trunc(f32(f32(pressure * m.pressureScale) * m.widthFactor)),
        drawable: (x, y) => x >= area.minX && x <= area.maxX && y >= area.minY && y <= area.maxY,
    };
}

// Turns pen reports into the lines the service's canvas draws for them, keeping the previous
// point between calls: a report with pressure draws from the previous report's point (whatever
// its pressure), when both ends lie in the drawable area. The first report after a reset (a
// clear of the canvas: TavoStartSign, PadxClear, TavoOK, TavoCancel) draws nothing.
// Each line is {x1, y1, x2, y2, width}, in canvas pixels; width is what is drawn, at least 1
// (the service's width 0 is its thinnest line).
export class InkTracer {
    constructor(mapping = DEFAULT_MAPPING) {
        this.map = mapper(mapping);
        this.previous = null;
    }

    reset() {
        this.previous = null;
    }

    // points: [[rawX, rawY, pressure, t], ...]; returns the lines they add.
    add(points) {
        const lines = [];
        const { map } = this;
        for (const [rawX, rawY, pressure] of points) {
            const x = map.x(rawX);
            const y = map.y(rawY);
            const from = this.previous;
            if (pressure > 0 && from && map.drawable(x, y) && map.drawable(from[0], from[1]))
                lines.push({ x1: from[0], y1: from[1], x2: x, y2: y,
                    width: Math.max(1, map.width(pressure)) });
            this.previous = [x, y];
        }
        return lines;
    }
}

// The lines that a list of pen reports draws on an empty canvas.
export function inkLines(points, mapping = DEFAULT_MAPPING) {
    return new InkTracer(mapping).add(points);
}

// Draws lines on a 2D context as the service does: black, round caps, each line on its own.
export function drawLines(context, lines, color = "#000") {
    context.save();
    context.strokeStyle = color;
    context.lineCap = "round";
    context.lineJoin = "round";
    for (const line of lines) {
        context.lineWidth = line.width;
        context.beginPath();
        context.moveTo(line.x1, line.y1);
        context.lineTo(line.x2, line.y2);
        context.stroke();
    }
    context.restore();
}

// The lines as an SVG document of the canvas's size: each line a path of its own, as the
// service draws each on its own (where two overlap, their soft edges add up as on the canvas),
// in groups of one width; black, round caps.
export function linesToSvg(lines, { width = DEFAULT_CANVAS.width, height = DEFAULT_CANVAS.height,
    color = "#000" } = {}) {
    let body = "";
    let groupWidth = null;
    for (const line of lines) {
        if (line.width !== groupWidth) {
            body += `${groupWidth === null ? "" : "</g>\n"}<g stroke-width="${line.width}">`;
            groupWidth = line.width;
        }
        body += `<path d="M${line.x1} ${line.y1}L${line.x2} ${line.y2}"/>`;
    }
    if (groupWidth !== null)
        body += "</g>\n";
    return '<?xml version="1.0" encoding="UTF-8"?>\n'
        + `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" `
        + `viewBox="0 0 ${width} ${height}">\n`
        + `<g fill="none" stroke="${color}" stroke-linecap="round">\n${body}</g>\n</svg>\n`;
}
