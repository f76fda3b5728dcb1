#!/usr/bin/python3
"""Makes the corpus of the duplicate-confirmation bench from photographs.

    bench/make_match_corpus.py PHOTO_DIR OUT_DIR [COUNT]

For each of the first COUNT photographs (JPEG files of PHOTO_DIR, 8 by default), cut to
upright 9:16 from the middle and scaled to 1080 x 1920, writes OUT_DIR/<photo>/:

    original.png     the picture as first saved
    same-*.*         the same picture again: resized, re-encoded, a thumbnail
    different-*.*    near but different pictures: shapes painted over at least 5 % of
                     the picture, channels swapped, bars or text laid over it

Everything is derived from the photograph by a fixed seed, so the corpus is the same on
every run.
"""

import glob
import os
import random
import sys

from PIL import Image, ImageDraw, ImageFont

FULL = (1080, 1920)
SIZES = {"360": (360, 640), "720": (720, 1280), "1080": FULL}
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
# Painted shapes cover at least this share of the picture.
MIN_SHAPE_SHARE = 0.05


def cut_to_nine_sixteen(photo):
    width, height = photo.size
    if width * 16 >= height * 9:
        crop = height * 9 // 16
        box = ((width - crop) // 2, 0, (width - crop) // 2 + crop, height)
    else:
        crop = width * 16 // 9
        box = (0, (height - crop) // 2, width, (height - crop) // 2 + crop)
    return photo.crop(box).resize(FULL, Image.LANCZOS)


def save(picture, folder, name, fmt, size=FULL, quality=None):
    picture = picture if picture.size == size else picture.resize(size, Image.LANCZOS)
    extension = {"JPEG": "jpg", "WEBP": "webp", "PNG": "png"}[fmt]
    options = {} if quality is None else {"quality": quality}
    picture.save(os.path.join(folder, f"{name}.{extension}"), fmt, **options)


def contrasting(picture, box):
    """A colour far from the mean colour under `box`."""
    region = picture.crop(box).resize((1, 1), Image.BOX).getpixel((0, 0))
    return tuple(255 - value if abs(255 - 2 * value) > 64 else (value + 128) % 256
                 for value in region)


def shape_box(rng, share):
    """A box of `share` of the full picture, of random proportions and place."""
    area = share * FULL[0] * FULL[1]
    aspect = rng.uniform(0.5, 2.0)
    width = min(FULL[0], int((area * aspect) ** 0.5))
    height = min(FULL[1], int(area / width) + 1)
    left = rng.randrange(0, FULL[0] - width + 1)
    top = rng.randrange(0, FULL[1] - height + 1)
    return (left, top, left + width, top + height)


def painted(picture, rng, share, ellipse):
    out = picture.copy()
    box = shape_box(rng, share)
    draw = ImageDraw.Draw(out)
    if ellipse:  # an ellipse fills pi/4 of its box
        grow = (4 / 3.14159) ** 0.5
        cx, cy = (box[0] + box[2]) / 2, (box[1] + box[3]) / 2
        half_w, half_h = (box[2] - box[0]) * grow / 2, (box[3] - box[1]) * grow / 2
        box = (int(max(0, cx - half_w)), int(max(0, cy - half_h)),
               int(min(FULL[0], cx + half_w)), int(min(FULL[1], cy + half_h)))
        draw.ellipse(box, fill=contrasting(picture, box))
    else:
        draw.rectangle(box, fill=contrasting(picture, box))
    return out


def swapped(picture, order):
    channels = picture.split()
    return Image.merge("RGB", [channels[i] for i in order])


def barred(picture, top_share, bottom_share):
    out = picture.copy()
    draw = ImageDraw.Draw(out)
    if top_share:
        draw.rectangle((0, 0, FULL[0], int(FULL[1] * top_share)), fill=(0, 0, 0))
    if bottom_share:
        draw.rectangle((0, int(FULL[1] * (1 - bottom_share)), FULL[0], FULL[1]),
                       fill=(255, 255, 255))
    return out


def captioned(picture, text, size, top):
    out = picture.copy()
    draw = ImageDraw.Draw(out)
    font = ImageFont.truetype(FONT, size)
    box = (40, top, FULL[0] - 40, top + size + 20)
    colour = contrasting(picture, box)
    draw.text((60, top + 10), text, font=font, fill=colour, stroke_width=4,
              stroke_fill=tuple(255 - c for c in colour))
    return out


def make(photo_path, out_dir):
    name = os.path.splitext(os.path.basename(photo_path))[0]
    folder = os.path.join(out_dir, name)
    os.makedirs(folder, exist_ok=True)
    picture = cut_to_nine_sixteen(Image.open(photo_path).convert("RGB"))
    rng = random.Random(name)
    save(picture, folder, "original", "PNG")

    for size_name, size in SIZES.items():
        for quality in (60, 75, 95):
            save(picture, folder, f"same-{size_name}-q{quality}", "JPEG", size, quality)
        save(picture, folder, f"same-{size_name}-webp", "WEBP", size, 80)
        save(picture, folder, f"same-{size_name}-png", "PNG", size)
    save(picture, folder, "same-thumbnail", "JPEG", (270, 480), 70)

    variants = {
        "shape-5": painted(picture, rng, MIN_SHAPE_SHARE, False),
        "shape-5b": painted(picture, rng, MIN_SHAPE_SHARE, False),
        "shape-8-ellipse": painted(picture, rng, 0.08, True),
        "shape-15": painted(picture, rng, 0.15, False),
        "swap-bgr": swapped(picture, (2, 1, 0)),
        "swap-grb": swapped(picture, (1, 0, 2)),
        "bar-top": barred(picture, 0.08, 0),
        "bars-both": barred(picture, 0.06, 0.06),
        "text-top": captioned(picture, "Marlowen 2026", 110, 80),
        "text-middle": captioned(picture, "SALE -50%", 140, 880),
    }
    for variant, image in variants.items():
        save(image, folder, f"different-{variant}", "JPEG", FULL, 90)
        save(image, folder, f"different-{variant}-720", "WEBP", SIZES["720"], 80)


def main():
    photo_dir, out_dir = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    photos = sorted(glob.glob(os.path.join(photo_dir, "*.jpg")))[:count]
    if not photos:
        sys.exit(f"no photographs in {photo_dir}")
    for photo in photos:
        make(photo, out_dir)


if __name__ == "__main__":
    main()
